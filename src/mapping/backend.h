#pragma once

#include <memory>
#include <vector>

#include "mapping/backend_type.h"
#include "mapping/mapping_status.h"

namespace lumeq {

class Layer;
class Sequence;
class MapConstraints;

// A mapping backend. `map` takes the layers it maps out of the front of
// `layers`, appends the sequences it makes to `sequences`, and reports the
// layers it refuses in the returned group instead of throwing.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers,
                                 std::vector<std::shared_ptr<Sequence>>* sequences,
                                 std::shared_ptr<MapConstraints> constraints) = 0;
  virtual BackendType type() const = 0;
};

}  // namespace lumeq
