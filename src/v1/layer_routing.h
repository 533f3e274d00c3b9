// What the first-generation register builders read of a layer's place in
// its hardware pass: its components, its number in the pass and where its
// input comes from and its output goes. The hardware mapping fills it from
// the layer's mapping.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping/hw_component.h"

namespace lumeq {

class Layer;

namespace v1 {

struct LayerRouting {
  std::vector<hw::Component> components;  // the layer's own components, in order
  uint8_t layer_index = 0;                 // the layer's number within its pass
  uint8_t routing = 0;                     // routing byte of the layer's output
  bool sources_p2p = false;                // the input comes point to point from one NP
  bool destinations_p2p = false;           // the output goes point to point to one NP
  uint8_t link = 0;      // routing byte of the layer this one continues from in the previous pass
  bool skipdma = false;  // the skip-DMA stores count among the sources, not the destinations
  std::vector<std::vector<hw::Component>> sources;       // one list per layer feeding this one
  std::vector<std::vector<hw::Component>> destinations;  // one list per layer this one feeds
  std::vector<hw::Component> skipdma_stores;
  std::vector<hw::Component> skipdma_loads;

  // The sources in order, then the skip-DMA loads, then (with `skipdma`)
  // the skip-DMA stores.
  std::vector<hw::Component> source_components() const;
  // The destinations in order, then (without `skipdma`) the skip-DMA stores.
  std::vector<hw::Component> destination_components() const;
};

// The routing of a mapped layer, read from its LayerMapping: the routing
// byte is the layer number its output goes to, the link the number its
// input carries from the previous pass; the point-to-point flags are the
// mapping's. Throws std::runtime_error
// "Layer '<name>' has no hardware mapping." for a layer without one.
LayerRouting routing_of(const Layer& layer);

}  // namespace v1
}  // namespace lumeq
