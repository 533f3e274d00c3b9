// Collects the passes the hardware backend placed and turns them into one
// hardware sequence: the program written through the sequence serializer,
// checked against the device's descriptor budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "mapping/graph_utils.h"
#include "mapping/hardware_constraints.h"
#include "mapping/hardware_pass.h"
#include "mapping/hw_component.h"
#include "mapping/io_recorder.h"
#include "mapping/layer_recorder.h"
#include "mapping/mapping_status.h"
#include "mapping/sequence.h"

namespace lumeq {

class Device;

// The padding kind of a fully connected layer's NP input, as the second
// generation's back end computes it.
using FnpPaddingQuery = std::function<int(const Layer& layer, bool)>;

class HardwareSequenceBuilder {
 public:
  // The descriptors a device program may use.
  static constexpr size_t kMaxDescriptors = 254;

  // Borrows the constraints, the recorders and `graph`, what the graph
  // queries learned about the model being mapped. Without `fnp_padding` a
  // fully connected layer's input padding never asks for the producer's.
  HardwareSequenceBuilder(std::shared_ptr<Device> device, const HardwareConstraints& constraints,
                          const IoRecorder& io_recorder, const LayerRecorder& layer_recorder, GraphFacts& graph,
                          FnpPaddingQuery fnp_padding = nullptr);

  // The pass at `index` (below the pass count) as a hardware pass.
  std::shared_ptr<HardwarePass> hardware_pass(size_t index) const;
  std::shared_ptr<HardwarePass> first_pass() const { return hardware_pass(0); }
  // Null when there is no pass.
  std::shared_ptr<HardwarePass> last_pass() const;
  // Forgets the layers, passes and program; a held merge layer stays.
  void clear();
  // Adds one group as one pass; components[k] belong to group[k]. A group
  // ending with a merge-type layer leaves it to open the next pass.
  void add_layers(LayerList group, const LayerList& run_layers, std::vector<std::vector<hw::Component>> components);
  // Success while num_passes x descriptors_per_pass stays within the
  // budget; otherwise clears the builder and names `layer`.
  MappingStatus check_num_descriptors(const std::shared_ptr<Layer>& layer, size_t num_passes,
                                      size_t descriptors_per_pass);
  // The sequence of the passes added, or a null sequence and the failure.
  // Leaves the builder cleared on success.
  std::tuple<std::shared_ptr<Sequence>, MappingStatus> build_sequence();

  const LayerList& layers() const { return layers_; }
  const std::vector<std::shared_ptr<Sequence::Pass>>& passes() const { return passes_; }

 private:
  struct HeldMerge {
    std::shared_ptr<Layer> layer;
    std::vector<hw::Component> components;
  };

  // Single input buffering on every NP of a multi-pass sequence but those
  // that carry the last layer of a pass and the first of the next.
  void set_input_buffering() const;
  bool pads_for_next(const Layer& layer, const std::shared_ptr<Layer>& next_in_pass) const;

  std::shared_ptr<Device> device_;
  const HardwareConstraints& constraints_;
  const IoRecorder& io_recorder_;
  const LayerRecorder& layer_recorder_;
  GraphFacts& graph_;
  FnpPaddingQuery fnp_padding_;
  LayerList layers_;
  std::vector<std::shared_ptr<Sequence::Pass>> passes_;
  std::vector<uint8_t> program_;
  std::optional<HeldMerge> held_merge_;
};

// The mesh columns on which the input of a pass enters: the lowest in the
// low byte, the highest in the high byte. {1, 1} for an HRC alone, {0, 0}
// when `input_layer_only` and the pass starts with its input convolution.
// std::out_of_range for an input convolution without outbound layers.
uint16_t epg_entry_point_one_pass(const Sequence::Pass& pass, bool input_layer_only, GraphFacts& graph);

}  // namespace lumeq
