/*
 * Builds the program record of a convolution layer on CNPs in two passes over the mapped
 * components. cnp_layer_registers reads the layer geometry once, then fills a register image for
 * each component that is not excluded: defaults, common configuration from the ordinary or
 * transposed split, the kind's own channel fields, pooling, mesh routing, next-layer
 * reconfiguration and input-buffer spikes. record_cnp_layer walks the same components again, skips
 * those without an image, and adds per NP the register block and, unless the NPs are unused, the
 * weight, input-shift, variable, look-up-table and merge-shift blocks, then the layer's skip-DMA
 * channels.
 */
#include "v2/cnp_recording.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/device.h"
#include "layers/has_geometry.h"
#include "model/layer_enums.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/mesh_routing.h"
#include "v2/next_layer_reconfig.h"
#include "v2/np_registers.h"
#include "v2/np_variables.h"
#include "v2/skipdma_channels.h"

namespace lumeq {
namespace v2 {

namespace {

// What the register images read of the layer, the same for every NP.
struct LayerGeometry {
  Shape input;
  int kernel_size = 0;
  // Transposed layers never overwrite this or weight_bits, so they keep stride 1 and 8-bit
  // weights.
  int kernel_stride = 1;
  ActivationType activation = ActivationType::NoActivation;
  uint8_t weight_bits = 8;
  uint8_t input_bits = 0;
  uint8_t output_bits = 0;
  bool previous_max_pooling = false;
  // Ordinary convolutions; a transposed one has no pads and neutral pooling.
  PaddingParams conv_pads;
  // These pooling defaults stay in place for transposed layers, which skip read_ordinary_geometry.
  uint8_t pool_size = 1;
  uint8_t pool_stride = 1;
  bool pool_global = false;
  PaddingParams pool_pads;
};

// Negative convolution pads become zero, so a pad of -1 is recorded as 0.
uint32_t positive(int32_t pad) { return static_cast<uint32_t>(std::max(pad, 0)); }

// Set when the layer's input is the max-pooled output of a layer without
// activation.
bool previous_max_pooling(const Layer& layer) {
  const auto inbounds = layer.inbound_layers();
  // Only the first inbound layer is looked at; no inbound layer, or a null one, means no preceding
  // max pooling.
  if (inbounds.empty() || !inbounds.front()) {
    return false;
  }
  const Layer& previous = *inbounds.front();
  return previous.has_pooling(PoolType::Max) && !previous.has_activation();
}

void read_ordinary_geometry(const Layer& layer, LayerGeometry* g) {
  const ConvolutionalCalculatedParams& conv = dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();
  PoolingCalculatedParams pool = dynamic_cast<const HasPoolParams&>(layer).pool_calculated_params();
  const LayerParams& params = *layer.params();
  const int pool_size = params.get("pool_size");
  // The images describe what the CPU runs: a pool_type of no pooling kind
  // records no pooling, whatever window the layer names.
  const PoolType pool_type = pooling_kind(params.get("pool_type"));
  if (pool_type == PoolType::NoPooling) {
    // With no pooling the window size comes from get_no_pooling_params, given the convolution
    // output size, and that call may also change `pool` before its stride and pads are read below.
    g->pool_size = static_cast<uint8_t>(get_no_pooling_params(&pool, conv.output_width, conv.output_height));
  } else if (pool_type == PoolType::Average && pool_size == -1) {
    g->pool_size = 1;
  } else {
    g->pool_size = static_cast<uint8_t>(pool_size);
  }
  // Only the horizontal stride is recorded.
  g->pool_stride = static_cast<uint8_t>(pool.stride_x);
  g->pool_global = pool.is_global;
  g->pool_pads = pooling_pads(pool);
  g->conv_pads.top = positive(conv.pad_top);
  g->conv_pads.bottom = positive(conv.pad_bottom);
  g->conv_pads.left = positive(conv.pad_left);
  g->conv_pads.right = positive(conv.pad_right);
}

LayerGeometry read_geometry(const Layer& layer, const CnpLayerKind& kind) {
  LayerGeometry g;
  // Transposed layers get no convolution pads or pooling read from the layer.
  if (!kind.transposed) {
    read_ordinary_geometry(layer, &g);
  }
  const LayerParams& params = *layer.params();
  g.activation = static_cast<ActivationType>(params.get("activation"));
  // Only the first input's dimensions are used; at throws if the layer has none.
  g.input = layer.input_dimensions().at(0);
  g.kernel_size = params.get("kernel_size");
  if (!kind.transposed) {
    g.kernel_stride = params.get("kernel_stride");
    g.weight_bits = static_cast<uint8_t>(params.get("weights_bits"));
  }
  g.input_bits = layer.input_bits();
  g.output_bits = layer.output_bits();
  g.previous_max_pooling = previous_max_pooling(layer);
  return g;
}

const hw::NpPart& np_part_of(const hw::Component& component) {
  if (!component.np_part) {
    throw std::invalid_argument("A CNP component of the layer has no split part.");
  }
  return *component.np_part;
}

bool is_excluded(const std::vector<hw::Ident>& excluded, const hw::Ident& ident) {
  return std::find(excluded.begin(), excluded.end(), ident) != excluded.end();
}

std::shared_ptr<const Dense> variable_or_null(const Layer& layer, const char* name) {
  const Variables& vars = layer.variables();
  // A missing variable yields null instead of throwing, for optional inputs such as bias or
  // scales.
  return vars.has(name) ? vars.get(name) : nullptr;
}

std::shared_ptr<const Dense> required_variable(const Layer& layer, const char* name) {
  auto var = variable_or_null(layer, name);
  if (!var) {
    throw std::invalid_argument("Layer '" + layer.get_name() + "' has no variable '" + name + "' to record.");
  }
  return var;
}

// Depthwise layers keep their weights as (K, K, C, 1); the depthwise
// formatters read (K, K, 1, C), which lists the same elements in the same
// storage order, so a reshaped view is enough.
std::shared_ptr<const Dense> depthwise_weights(const std::shared_ptr<const Dense>& weights) {
  const Shape shape = weights->dimensions();
  // Only a 4-D shape ending in 1 with more than one channel is reshaped: (3, 3, 32, 1) becomes a
  // view of (3, 3, 1, 32), while (3, 3, 1, 1) is returned as is.
  if (shape.size() != 4 || shape[3] != 1 || shape[2] == 1) {
    return weights;
  }
  // The view borrows the storage: it owns a reference to the tensor.
  using Holder = std::pair<std::shared_ptr<const Dense>, std::unique_ptr<Dense>>;
  // The holder keeps the source tensor alive for as long as the view is used.
  auto holder = std::make_shared<Holder>(
      weights, Dense::create_view(weights->buffer()->data(), weights->type(), Shape{shape[0], shape[1], 1, shape[2]},
                                  weights->layout()));
  // The aliasing constructor shares ownership of the holder but points at the view, so releasing
  // the result frees both together.
  return std::shared_ptr<const Dense>(holder, holder->second.get());
}

}  // namespace

uint64_t cnp_channel_row_bytes(const CnpNpGeometry& np) {
  // Example: 4-bit inputs 10 wide take 40 bits, so 5 bytes, padded to 8.
  const uint64_t bytes = (uint64_t{np.input_bits} * np.split.input_width + 7) / 8;
  return (bytes + 3) / 4 * 4;
}

NpRegisterImages cnp_layer_registers(const Layer& layer, const LayerMappingView& mapping, const CnpLayerKind& kind,
                                     const CnpRecordCall& call) {
  const LayerGeometry g = read_geometry(layer, kind);
  const std::vector<hw::Component> sources = mapping.sources();
  const std::vector<hw::Component> destinations = mapping.destinations();
  const hw::Component* skipdma_load = mapping.skipdma_load();
  const hw::Component* dual_output_store = mapping.skipdma_store_dual_output();
  // A dual-output skip-DMA store replaces the destinations as the second output.
  const std::vector<hw::Component> second_outputs =
      dual_output_store ? std::vector<hw::Component>{*dual_output_store} : destinations;
  const MergeView* merge = mapping.merge ? &*mapping.merge : nullptr;
  const AltLayerView* alt = mapping.alt ? &*mapping.alt : nullptr;
  const Layer* next = call.next_layer ? call.next_layer->layer.get() : nullptr;

  NpRegisterImages images;
  for (const hw::Component& component : mapping.components) {
    // Excluded NPs get no image, and record_cnp_layer therefore records nothing for them.
    if (is_excluded(call.excluded_nps, component.ident)) {
      continue;
    }
    const hw::NpPart& part = np_part_of(component);
    NpRegisters regs = default_np_regs(component, mapping.layer_index, call.unused_nps, merge && merge->is_add);
    const auto configure = [&](const NpSplitInterface& split) {
      // The mapping's optional offset shifts every NP's start neuron; a part starting at 16 with
      // offset 32 starts at 48.
      const int64_t start = int64_t{part.start_neuron} + mapping.start_neuron_offset.value_or(0);
      format_cnp_tnp_common_config_registers(
          &regs, split, g.kernel_size, g.kernel_stride, g.activation, static_cast<uint32_t>(start), part.filters,
          g.weight_bits, mapping.components, part.single_buffer, kind.transposed, g.input_bits, g.output_bits, merge,
          skipdma_load, second_outputs, call.next_np_format, !call.unused_nps);
      // The layer's input channel count is the third input dimension, g.input[2].
      const CnpNpGeometry np{component, split, static_cast<uint32_t>(g.kernel_size), g.weight_bits, g.input_bits,
                             g.input[2]};
      // Own fields are written after the common configuration, so they can override words it set.
      kind.own_fields(&regs, np);
    };
    // Transposed layers use the split of their partitions alone, while ordinary ones also need the
    // input shape, kernel, pads and pooling to size each NP's input cut.
    if (kind.transposed) {
      configure(TransposedCnpSplit(part.spatial_partition, part.input_partition));
    } else {
      configure(NpSplit(g.input, part.spatial_partition, part.input_partition, g.kernel_size, g.kernel_stride,
                        g.conv_pads, g.pool_size, g.pool_stride, g.pool_pads));
    }
    format_cnp_pooling_registers(&regs, g.input, part.spatial_partition, g.pool_size, g.pool_stride, g.pool_global,
                                 g.pool_pads, g.previous_max_pooling);
    format_mesh_registers_set_output_to_NPs(&regs, sources, mapping.components, destinations, alt,
                                            mapping.destination_index, mapping.p2p_in, mapping.p2p_out,
                                            call.ends_pass);
    // Only a call with a next layer writes its reconfiguration fields.
    if (next) {
      update_next_layer_reconfig(&regs, component.ident, next, &call.next_layer->mapping, call.ends_pass);
    }
    if (call.ib_spikes) {
      set_ib_spikes(&regs);
    }
    images[component.ident] = std::move(regs);
  }
  return images;
}

std::unique_ptr<program::Record> record_cnp_layer(const Device& device, const Layer& layer,
                                                  const LayerMappingView& mapping, const CnpLayerKind& kind,
                                                  const CnpRecordCall& call) {
  // The kind must match the layer type, so a DepthwiseConv2D layer cannot be recorded with the
  // Conv2D kind.
  if (layer.params()->layer_type() != kind.type) {
    throw std::runtime_error("Invalid layer type for CNP recording.");
  }
  const NpRegisterImages images = cnp_layer_registers(layer, mapping, kind, call);
  auto record = program::new_record(device.version());
  // With unused NPs the record holds register blocks only.
  const bool data = !call.unused_nps;

  // Ordinary convolutions send every NP all input shifts, and choose the
  // weights target once, even for register-only records.
  std::vector<uint32_t> shared_input_shift;
  if (data && !kind.depthwise) {
    // Formatted once from the start with no channel range, and the same words go to every NP.
    shared_input_shift = format_input_shift(*required_variable(layer, "input_shift"), 0, 0);
  }
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  std::shared_ptr<const Dense> weights;
  dma::Target weights_target = dma::Target::Weights1;
  if (!kind.depthwise) {
    // Ordinary layers need their weights even in register-only records, because the weights target
    // is taken from the first weights dimension.
    weights = required_variable(layer, "weights");
    weights_target = conv2d_dma_target(weights->dimensions()[0], weights_bits);
  } else if (data) {
    // Depthwise weights are loaded only when data blocks are written, and are reshaped for the
    // depthwise formatters.
    weights = depthwise_weights(required_variable(layer, "weights"));
  }
  const auto input_shift = kind.depthwise && data ? required_variable(layer, "input_shift") : nullptr;
  const auto max_value = variable_or_null(layer, "max_value");
  const auto max_value_shift = variable_or_null(layer, "max_value_shift");
  const auto activation_shift = variable_or_null(layer, "activation_shift");
  const auto activation_scales = variable_or_null(layer, "activation_scales");
  const auto output_shift = variable_or_null(layer, "output_shift");
  const auto bias_shift = variable_or_null(layer, "bias_shift");
  const auto bias = variable_or_null(layer, "bias");
  const auto output_scales = variable_or_null(layer, "output_scales");
  const bool lut = layer.has_activation(ActivationType::LUT);
  const MergeView* add = mapping.merge && mapping.merge->is_add ? &*mapping.merge : nullptr;
  // An Add merge must carry its shifts whenever data blocks are written.
  if (data && add && !add->a_shift) {
    throw std::invalid_argument("The Add input of layer '" + layer.get_name() + "' carries no merge shifts.");
  }

  for (const hw::Component& component : mapping.components) {
    const auto image = images.find(component.ident);
    // Components skipped while building images are skipped here too.
    if (image == images.end()) {
      continue;
    }
    const auto add_block = [&](dma::Target target, const std::vector<uint32_t>& words) {
      record->add_np_track(component.ident, target, 0, words, true, true);
    };
    // The register block comes first and is the only block a register-only NP gets.
    add_block(dma::Target::NpRegisters, image->second);
    if (!data) {
      continue;
    }
    const uint32_t start = component.start_neuron();
    const uint32_t filters = component.filters();
    if (kind.depthwise) {
      const std::vector<uint32_t> words = format_depthwise_conv_cnp_weights(*weights, start, filters, weights_bits);
      // The depthwise target depends on the kernel size and weight bits, so it is chosen for each
      // NP.
      add_block(dwc_dma_target(weights->dimensions()[0], weights_bits), words);
      add_block(dma::Target::InputShift, format_input_shift(*input_shift, start, filters));
    } else {
      add_block(weights_target, format_conv2d_cnp_weights(*weights, start, filters, weights_bits));
      add_block(dma::Target::InputShift, shared_input_shift);
    }
    add_block(dma::Target::Variables,
              format_cnp_tnp_variables(max_value.get(), max_value_shift.get(), activation_shift.get(),
                                       activation_scales.get(), output_shift.get(), bias_shift.get(), bias.get(),
                                       output_scales.get(), start, filters));
    if (lut) {
      add_block(dma::Target::Lut, format_lut_values_for_cnp(variable_or_null(layer, "lut_values").get()));
    }
    if (add) {
      // Depthwise NPs get merge shifts for their own channel range; ordinary NPs get all of
      // a_shift's first dimension from 0.
      const uint32_t first = kind.depthwise ? start : 0;
      const uint32_t count = kind.depthwise ? filters : add->a_shift->dimensions()[0];
      add_block(dma::Target::MergeShift,
                format_merge_layer_shift(add->a_shift, add->b_shift, add->output_shift, first, count));
    }
  }
  // Skip-DMA channels are recorded once per layer, after all NP blocks, and only with data.
  if (data) {
    record_skipdma(record.get(), layer, mapping);
  }
  return record;
}

}  // namespace v2
}  // namespace lumeq
