#pragma once

#include "mapping/backend.h"

namespace lumeq {

// The backend of the CPU: it takes every layer it is given into software
// sequences and never refuses one.
class SoftwareBackend final : public Backend {
 public:
  // Appends all of `layers` to the last sequence when that one runs in
  // software, else to a new software sequence; empties `layers`. The
  // constraints are not used.
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> constraints) override;
  BackendType type() const override { return BackendType::Software; }
};

}  // namespace lumeq
