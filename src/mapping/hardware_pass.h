// One pass of a hardware sequence: the layers that occupy the mesh's neural
// processors together. Making a pass gives its layers their LayerMapping;
// destroying it takes the mappings away again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "mapping/graph_utils.h"
#include "mapping/hw_component.h"
#include "mapping/sequence.h"

namespace lumeq {

class HardwarePass : public Sequence::Pass {
 public:
  // components[k] belong to layers[k]; `run_layers` are the layers the
  // hardware backend is mapping, `ident` the DMA event endpoint of the mesh,
  // `previous` the pass before this one in the sequence (or null), `graph`
  // what the graph queries learned about the model being mapped.
  HardwarePass(const LayerList& layers, const LayerList& run_layers,
               const std::vector<std::vector<hw::Component>>& components, const hw::Ident& ident,
               const std::shared_ptr<HardwarePass>& previous, GraphFacts& graph);
  HardwarePass(const HardwarePass&) = delete;
  HardwarePass& operator=(const HardwarePass&) = delete;
  // Clears the mapping of each layer that still holds the one this pass
  // gave it: a layer mapped again since keeps its newer mapping.
  ~HardwarePass() override;

  size_t size() const { return layers.size(); }

 private:
  void clear_mappings() noexcept;

  std::vector<std::shared_ptr<Layer::Mapping>> mappings_;  // as set on `layers`, in order
};

}  // namespace lumeq
