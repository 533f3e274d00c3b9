#include "engine/layer_graph.h"

#include <stdexcept>

namespace lumeq {
namespace sw {

// Stand-in until the per-layer operation set-ups are part of the library:
// no layer can run in software yet.
Graph get_layer_graph(std::shared_ptr<Layer> layer) {
  throw std::runtime_error("The layer " + (layer ? layer->get_name() : std::string()) +
                           " cannot run in software: its operations are not available.");
}

}  // namespace sw
}  // namespace lumeq
