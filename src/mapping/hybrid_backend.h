// The backend of a model that may mix hardware and software: the hardware
// backend takes what it can from the front of the remaining layers, and
// the software backend the next group whenever the hardware cannot start.
#pragma once

#include "mapping/backend.h"

namespace lumeq {

class HybridBackend final : public Backend {
 public:
  // On success `layers` is empty and `sequences` holds the hardware and
  // software sequences made, in model order. Only a failure of the software
  // backend fails the mapping; hardware refusals are not errors here.
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> constraints) override;
  BackendType type() const override { return BackendType::Hybrid; }
};

}  // namespace lumeq
