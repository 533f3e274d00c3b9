#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "mapping/backend_type.h"
#include "mapping/mapping_status.h"

namespace lumeq {

class Layer;
class Sequence;
class MapConstraints;
class GraphFacts;

// A mapping backend. `map` takes the layers it maps out of the front of
// `layers`, appends the sequences it makes to `sequences`, and reports the
// layers it refuses in the returned group instead of throwing.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers,
                                 std::vector<std::shared_ptr<Sequence>>* sequences,
                                 std::shared_ptr<MapConstraints> constraints) = 0;
  // `map` for one part of a model whose mapping keeps `graph`, what the
  // graph queries learned about that model: the hybrid backend offers one
  // run after another of the same model. A backend that asks the queries
  // nothing maps as `map` does.
  virtual MappingStatusGroup map_part(std::vector<std::shared_ptr<Layer>>* layers,
                                      std::vector<std::shared_ptr<Sequence>>* sequences,
                                      std::shared_ptr<MapConstraints> constraints, GraphFacts& /*graph*/) {
    return map(layers, sequences, std::move(constraints));
  }
  virtual BackendType type() const = 0;
};

}  // namespace lumeq
