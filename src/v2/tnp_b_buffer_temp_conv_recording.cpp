/*
 * Records BufferTempConv and DepthwiseBufferTempConv layers mapped on TNP-B NPs.
 * buffer_temp_conv_layer_registers builds one register image per NP that is not excluded, writing
 * in a fixed order: the default image, the common CNP/TNP-B configuration, the TNP-B fields of
 * write_tnp_b_fields, mesh routing, next-layer reconfiguration and, optionally, spike input.
 * record_tnp_b_layer checks the layer type, then takes those images. Unless unused_nps is set, it
 * also adds the skip-DMA channels, and then, for each mapped NP with an image, it appends a
 * register track followed by weights, input shifts and neuron variables. The two public recorders
 * differ only in the depthwise flag they pass.
 */
#include "v2/tnp_b_buffer_temp_conv_recording.h"

#include <algorithm>
#include <stdexcept>

#include "mapping/np_split.h"
#include "v2/layer_variables.h"
#include "v2/mesh_routing.h"
#include "v2/next_layer_reconfig.h"
#include "v2/np_registers.h"
#include "v2/np_variables.h"
#include "v2/skipdma_channels.h"
#include "v2/tnp_b_weights_formatting.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {
namespace {

// Each field is named after the register word it goes into. The 4-bit FIFO fields panic when
// fifo_size exceeds 15 or fifo_size + 1 exceeds 15, so fifo_size must be at most 14 here.
constexpr RegDetail W1_TNP_B{28, 1};
constexpr RegDetail W3_DEPTHWISE{2, 1};
constexpr RegDetail W28_ROW_WORDS{0, 14};
constexpr RegDetail W29_FILTER_GROUPS{16, 8};
constexpr RegDetail W30_BIT0{0, 1};
constexpr RegDetail W30_BIT1{1, 1};
constexpr RegDetail W30_FIFO_SIZE{8, 4};
constexpr RegDetail W30_FIFO_BUFFERS{16, 4};
constexpr RegDetail W56_FRAME_BLOCKS{16, 9};
constexpr RegDetail W56_BIT31{31, 1};

// TNP-B weights are always 8-bit.
constexpr uint8_t kWeightBits = 8;

// Linear search that compares idents with ==.
bool excluded(const std::vector<hw::Ident>& list, const hw::Ident& ident) {
  return std::find(list.begin(), list.end(), ident) != list.end();
}

const hw::NpPart& part_of(const hw::Component& component) {
  if (!component.np_part) {
    throw std::invalid_argument("A TNP-B component needs its split part.");
  }
  return *component.np_part;
}

// The TNP-B fields of one NP, in the order the hardware documentation
// lists them.
void write_tnp_b_fields(NpRegisters* regs, const hw::NpPart& part, uint32_t fifo_size, uint8_t input_bits,
                        uint32_t input_channels, bool depthwise) {
  const uint64_t channels = part.spatial_partition.shape[2];
  // Rounds the channels up to a multiple of 4. Worked example: 13 channels give 16; a 10 x 6 cut
  // at 8 bits then gives ceil(10 * 6 * 16 * 8 / 32) = 240 frame words, 16 * 10 / 4 = 40 row words
  // and ceil(240 / 64) = 4 frame blocks.
  const uint64_t channels4 = ceil_div64(channels, 4) * 4;
  const uint64_t cut_width = part.input_partition.shape[0];
  const uint64_t cut_height = part.input_partition.shape[1];
  const uint64_t frame_words = ceil_div64(cut_width * cut_height * channels4 * input_bits, 32);
  // A depthwise NP given part of the channels reads its own group of them.
  const bool channel_group = depthwise && part.filters < input_channels;

  write_fields(regs, {{1, W1_TNP_B, 1}});
  if (depthwise) {
    write_fields(regs, {{3, REG4_IB_CH_GRP_EN, channel_group}, {3, W3_DEPTHWISE, 1}});
  }
  // A depthwise NP uses a channel container size of 1; any other NP takes the size that
  // buffer_temp_conv_ch_cont_100b_size computes from its filter count.
  write_fields(regs, {{4, REG5_CPKSRAM_SIZE, fifo_size},
                      {11, REG11_CHCONT_SIZE, depthwise ? 1 : buffer_temp_conv_ch_cont_100b_size(part.filters)},
                      {21, CNP2_TF_TOTAL, channels}});
  if (depthwise) {
    write_fields(regs, {{22, CNP3_CH_ORIG_CUT, channel_group ? part.start_neuron : 0},
                        {22, CNP3_CH_SIZE_CUT, channel_group ? part.filters : 0}});
  }
  write_fields(regs, {{28, CNP8_CPK_CHCONT_SIZE, channels4},
                      {28, W28_ROW_WORDS, channels4 * cut_width / 4},
                      {29, W29_FILTER_GROUPS, depthwise ? 1 : ceil_div64(part.filters, 8)},
                      {30, W30_BIT0, 0},
                      {30, W30_BIT1, 1},
                      {30, W30_FIFO_SIZE, fifo_size},
                      {30, W30_FIFO_BUFFERS, uint64_t{fifo_size} + 1},
                      {56, W56_FRAME_BLOCKS, ceil_div64(frame_words, 64)},
                      {56, W56_BIT31, 0}});
}

void check_layer_type(const Layer& layer, LayerType expected) {
  // Compares the layer type against the depthwise flag, so a BufferTempConv sent down the
  // depthwise path is rejected as well.
  if (layer.params()->layer_type() != expected) {
    throw std::runtime_error("Invalid layer type for TNP-B recording.");
  }
}

std::unique_ptr<program::Record> record_tnp_b_layer(const Device& device, const Layer& layer,
                                                    const LayerMappingView& mapping, const Layer* next_layer,
                                                    const LayerMappingView* next_mapping, bool ib_spikes,
                                                    bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                                    bool unused_nps, bool next_np_format, bool depthwise) {
  check_layer_type(layer, depthwise ? LayerType::DepthwiseBufferTempConv : LayerType::BufferTempConv);
  // The images are built before the record, so a missing split part or an overflowing field throws
  // before any track is added.
  const auto images = buffer_temp_conv_layer_registers(layer, mapping, next_layer, next_mapping, ib_spikes,
                                                       ends_pass, excluded_nps, unused_nps, next_np_format, depthwise);
  auto record = program::new_record(device.version());
  // "input_shift" is dereferenced without a check even with unused_nps, so the layer must carry
  // it.
  const Dense& input_shift = *layer.variables().get("input_shift");
  std::vector<uint32_t> shared_input_shift;
  if (!unused_nps) {
    record_skipdma(record.get(), layer, mapping);
    if (!depthwise) {
      // A count of 0 formats every channel, so every non-depthwise NP receives the same
      // whole-tensor shift words. With unused_nps this stays empty, but the loop never reaches its
      // use in that case.
      shared_input_shift = format_input_shift(input_shift, 0, 0);
    }
  }
  const Dense& weights = *layer.variables().get("weights");
  const auto fifo_size = static_cast<uint32_t>(layer.params()->get("fifo_size"));
  const Dense* max_value = variable_or_null(layer, "max_value");
  const Dense* max_value_shift = variable_or_null(layer, "max_value_shift");
  const Dense* activation_shift = variable_or_null(layer, "activation_shift");
  const Dense* activation_scales = variable_or_null(layer, "activation_scales");
  const Dense* output_shift = variable_or_null(layer, "output_shift");
  const Dense* bias_shift = variable_or_null(layer, "bias_shift");
  const Dense* bias = variable_or_null(layer, "bias");
  const Dense* output_scales = variable_or_null(layer, "output_scales");

  for (const hw::Component& component : mapping.components) {
    const auto image = images.find(component.ident);
    // Excluded NPs have no image, so they get no tracks at all.
    if (image == images.end()) continue;
    const hw::Ident& id = component.ident;
    // The register image is always recorded, even with unused_nps; the weight, shift and variable
    // tracks that follow are skipped in that case.
    record->add_np_track(id, dma::Target::NpRegisters, 0, image->second, true, true);
    if (unused_nps) continue;
    const uint32_t first = component.start_neuron();
    const uint32_t count = component.filters();
    // Only the non-depthwise weight formatter takes fifo_size.
    record->add_np_track(id, dma::Target::Weights1, 0,
                         depthwise ? format_tnp_b_depthwise_buffer_temp_conv_weights(weights, first, count)
                                   : format_tnp_b_buffer_temp_conv_weights(weights, fifo_size, first, count),
                         true, true);
    record->add_np_track(id, dma::Target::InputShift, 0,
                         depthwise ? format_input_shift(input_shift, first, count) : shared_input_shift, true, true);
    // The neuron variables cover only this NP's neurons, from first onward for count neurons; any
    // variable the layer lacks is passed as null and leaves its bits 0.
    record->add_np_track(id, dma::Target::Variables, 0,
                         format_cnp_tnp_variables(max_value, max_value_shift, activation_shift, activation_scales,
                                                  output_shift, bias_shift, bias, output_scales, first, count),
                         true, true);
  }
  return record;
}

}  // namespace

std::map<hw::Ident, NpRegisters> buffer_temp_conv_layer_registers(
    const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format, bool depthwise) {
  // The sources and destinations are fetched once, since every NP's mesh routing uses the same
  // lists.
  const std::vector<hw::Component> sources = mapping.sources();
  const std::vector<hw::Component> destinations = mapping.destinations();
  const auto activation = static_cast<ActivationType>(layer.params()->get("activation"));
  // The first input's shape is read as {width, height, channels}; input[2] is the total channel
  // count that decides the depthwise channel groups.
  const Shape input = layer.input_dimensions().front();
  const auto fifo_size = static_cast<uint32_t>(layer.params()->get("fifo_size"));
  const uint8_t input_bits = layer.input_bits();
  const uint8_t output_bits = layer.output_bits();
  // An empty padding parameter set; it is passed for both padding arguments of every NpSplit.
  const PaddingParams no_pads;

  std::map<hw::Ident, NpRegisters> images;
  for (const hw::Component& component : mapping.components) {
    if (excluded(excluded_nps, component.ident)) continue;
    const hw::NpPart& part = part_of(component);
    NpRegisters regs = default_np_regs(component, mapping.layer_index, unused_nps, false);
    // The split covers this NP's spatial and input partitions of the layer's first input, with
    // both padding arguments empty.
    const NpSplit split(input, part.spatial_partition, part.input_partition, 1, 1, no_pads, 0, 1, no_pads);
    // The common configuration uses the layer-wide weight width of 8 bits and this NP's start
    // neuron and filter count.
    format_cnp_tnp_common_config_registers(&regs, split, 1, 0, activation, part.start_neuron, part.filters,
                                           kWeightBits, mapping.components, part.single_buffer, false, input_bits,
                                           output_bits, nullptr, nullptr, {}, next_np_format, false);
    // The TNP-B fields are written after the common configuration and before mesh routing.
    write_tnp_b_fields(&regs, part, fifo_size, input_bits, input[2], depthwise);
    format_mesh_registers_set_output_to_NPs(&regs, sources, mapping.components, destinations,
                                            mapping.alt ? &*mapping.alt : nullptr, mapping.destination_index,
                                            mapping.p2p_in, mapping.p2p_out, ends_pass);
    update_next_layer_reconfig(&regs, component.ident, next_layer, next_mapping, ends_pass);
    if (ib_spikes) {
      set_ib_spikes(&regs);
    }
    // The images are keyed by ident in a std::map, so the record loop can look each component up.
    images[component.ident] = std::move(regs);
  }
  return images;
}

std::unique_ptr<program::Record> record_program_buffer_temp_conv_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format) {
  // Passes depthwise = false, so the layer type must be BufferTempConv.
  return record_tnp_b_layer(device, layer, mapping, next_layer, next_mapping, ib_spikes, ends_pass, excluded_nps,
                            unused_nps, next_np_format, false);
}

std::unique_ptr<program::Record> record_program_depthwise_buffer_temp_conv_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format) {
  // Passes depthwise = true, so the layer type must be DepthwiseBufferTempConv.
  return record_tnp_b_layer(device, layer, mapping, next_layer, next_mapping, ib_spikes, ends_pass, excluded_nps,
                            unused_nps, next_np_format, true);
}

}  // namespace v2
}  // namespace lumeq
