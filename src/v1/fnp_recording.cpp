/*
 * Turns a FullyConnected layer into the register words and memory image of one FNP, and records
 * them in a program. NeuronRows fixes the image layout: one row per neuron, holding 4 header words
 * (threshold, step and two learning words) followed by one or two polarity blocks of magnitude bit
 * planes over groups of 32 inputs. format_fnp_ram starts from a zero-filled image and ORs the
 * weights and then the thresholds into it. dense_layer_registers starts from the default NP words
 * and sets the mode, buffering, bit widths, input geometry, memory sizes (outside FNP2), learning,
 * mesh and next-layer fields. record_program_dense_layer records the registers and, unless asked
 * for registers only, the image as FNP2 filters or an FnpRam track.
 */
#include "v1/fnp_recording.h"

#include <algorithm>

#include "device/device.h"
#include "layers/fully_connected.h"
#include "model/layer_impl.h"
#include "program/dma_config_ops.h"
#include "v1/cnp_registers.h"
#include "v1/learning_registers.h"
#include "v1/mesh_registers.h"
#include "v1/np_registers.h"
#include "v1/routed_record.h"
#include "v1/threshold_words.h"

namespace lumeq {
namespace v1 {
namespace {

// Word 1
constexpr RegDetail REG1_FNP_MODE{4, 3};  // all three bits set on an FNP
// Word 3
constexpr RegDetail REG3_FNP_WEIGHT_BITS{4, 2};  // weights_bits - 2, 0 for 1-bit weights
// Set for every weight width other than 1 bit.
constexpr RegDetail REG3_MULTIBIT_WEIGHTS{7, 1};
// Word 14
constexpr RegDetail REG14_FNP_INPUT_EN{31, 1};
// Word 16
constexpr RegDetail REG16_RESERVED_0{0, 18};
constexpr RegDetail REG16_RESERVED_28{28, 1};
constexpr RegDetail REG16_ACTIVATION{29, 1};
// Word 12: FNP memory block size, in units of 256 words.
constexpr RegDetail REG12_FNP_BLOCK_UNITS{24, 8};
// The block size in register 12 is counted in units of this many words.
constexpr uint32_t kFnpBlockUnitWords = 256;

constexpr uint32_t kInputsPerGroup = 32;
constexpr uint32_t kRowHeaderWords = 4;  // threshold, step, two learning words

// The layout of one neuron row of the FNP RAM image.
struct NeuronRows {
  // Example: 100 inputs with 4-bit weights give planes 3, blocks 2, groups 4, block 12 and row 2 *
  // 12 + 4 = 28 words; with 1-bit weights they give 1, 1, 4, 4 and row 8.
  uint32_t planes;  // magnitude bit planes: 1 at 1 bit, else bits - 1
  uint32_t blocks;  // polarity blocks: 1 at 1 bit, else 2
  uint32_t groups;  // 32-input groups
  uint32_t block;   // words of one polarity block
  uint32_t row;     // words of one neuron

  NeuronRows(uint32_t inputs, int bits)
      : planes(bits == 1 ? 1 : static_cast<uint32_t>(bits - 1)),
        blocks(bits == 1 ? 1 : 2),
        groups((inputs + kInputsPerGroup - 1) / kInputsPerGroup),
        block(planes * groups),
        row(blocks * block + kRowHeaderWords) {}
};

// Any other component type takes the branches that write the FNP3 memory fields and the FnpRam
// track.
bool on_fnp2(const hw::Component& component) { return component.type == hw::Type::FNP2; }

void check_per_neuron(const Dense& values, uint32_t neurons) {
  // Extra values beyond the neuron count are ignored.
  if (values.size() < neurons) {
    throw std::invalid_argument("The layer holds fewer thresholds than neurons.");
  }
}

// Each weight's magnitude goes bit by bit into the planes of its input group, in the positive
// block or, for a negative weight, in the second block. Zero weights set no bit. Example (row 28,
// block 12, planes 3): w = -5 at input 40 starts at n * 28 + 4 + 12 + 3 = n * 28 + 19, and 5 =
// 0b101 sets bit 8 in planes 0 and 2.
void write_weights(const Dense& weights, int bits, const NeuronRows& rows, std::vector<uint32_t>* ram) {
  const int8_t* data = weights.data<int8_t>();
  const Shape& shape = weights.dimensions();
  const std::vector<uint32_t>& strides = weights.strides();
  const uint32_t plane_mask = (1u << rows.planes) - 1u;
  for (uint32_t n = 0; n < shape[0]; ++n) {
    for (uint32_t i = 0; i < shape[1]; ++i) {
      const int32_t w = data[uint64_t{n} * strides[0] + uint64_t{i} * strides[1]];
      // A 1-bit image has only one polarity block, so it cannot hold a negative weight.
      if (w < 0 && bits == 1) {
        throw FnpError("1-bit weights should be 0 or 1. Receives weight " + std::to_string(w) + ".");
      }
      // The mask keeps one bit per plane; for 4-bit weights it is 0b111, which holds magnitudes up
      // to 7.
      const uint32_t magnitude = static_cast<uint32_t>(w < 0 ? -w : w) & plane_mask;
      const size_t start = size_t{n} * rows.row + kRowHeaderWords + (w < 0 ? rows.block : 0) + rows.planes * (i / 32);
      for (uint32_t k = 0; k < rows.planes; ++k) {
        (*ram)[start + k] |= ((magnitude >> k) & 1u) << (i % 32);
      }
    }
  }
}

void write_thresholds(const Dense& threshold, const Dense& t16, uint32_t neurons, const NeuronRows& rows,
                      bool activation, std::vector<uint32_t>* ram) {
  // Without an activation, each neuron's first header word only gets the no-activation marker, and
  // the threshold tensors are never read.
  if (!activation) {
    for (uint32_t n = 0; n < neurons; ++n) {
      (*ram)[size_t{n} * rows.row] |= kNoActivationThreshold;
    }
    return;
  }
  const int32_t* thresholds = threshold.data<int32_t>();
  const int32_t* steps = t16.data<int32_t>();
  // Both tensors must hold a value for each neuron before the loop reads them by neuron index.
  check_per_neuron(threshold, neurons);
  check_per_neuron(t16, neurons);
  for (uint32_t n = 0; n < neurons; ++n) {
    const size_t row = size_t{n} * rows.row;
    (*ram)[row] |= threshold_word(thresholds[n]);
    (*ram)[row + 1] |= step_word<FnpError>(steps[n]);
  }
}

void write_word3(std::vector<uint32_t>* regs, uint8_t input_bits, int weights_bits, int act_bits, bool activation,
                 uint8_t layer_index) {
  // Bit widths are encoded as width / 2, so 1, 2 and 4 bits become 0, 1 and 2.
  set_np_field(regs, 3, REG3_INPUT_BITS, input_bits / 2u);
  // Weight widths map to 0, 0, 1 and 2 for 1 to 4 bits, so 1 and 2 bits share a code; the multibit
  // flag below tells them apart.
  set_np_field(regs, 3, REG3_FNP_WEIGHT_BITS, weights_bits == 1 ? 0 : static_cast<uint32_t>(weights_bits - 2));
  set_np_field(regs, 3, REG3_ACT_BITS, static_cast<uint32_t>(act_bits) / 2u);
  set_np_field(regs, 3, REG3_MULTIBIT_WEIGHTS, weights_bits != 1 ? 1 : 0);
  set_np_field(regs, 3, REG3_ACTIVATION, activation ? 1 : 0);
  set_np_field(regs, 3, REG3_COMPONENTS, 1);
  set_np_field(regs, 3, REG3_LAYER_INDEX, layer_index);
}

void write_input_geometry(std::vector<uint32_t>* regs, const Shape& input) {
  const uint32_t width = input[0];
  const uint32_t height = input[1];
  set_np_field(regs, 10, REG10_I_SIZE_CUT, height);
  set_np_field(regs, 10, REG10_J_SIZE_CUT, width);
  set_np_field(regs, 11, REG11_ICONT_SIZE, 0);
  set_np_field(regs, 11, REG11_CH_SIZE, width * height);
  set_np_field(regs, 14, REG14_FNP_INPUT_EN, 1);
  // The input packet size is the number of bits rounded up to whole 32-bit words; a 4x4x10 input
  // gives 160 bits, which is 5 words.
  set_np_field(regs, 14, FNP1_FPKT_WSIZE, (width * height * input[2] + 31) / 32);
}

void write_fnp3_memory(std::vector<uint32_t>* regs, uint32_t ram_words) {
  set_np_field(regs, 17, FNP4_W_SIZE_LAST, ram_words);
  // Register 12 is not written in this file, so the block size comes from the default NP words.
  // Example: 4 units make 1024 words, and 3000 RAM words need 3 blocks.
  const uint32_t block = kFnpBlockUnitWords * get_np_field(*regs, 12, REG12_FNP_BLOCK_UNITS);
  set_np_field(regs, 17, FNP4_W_BLK_COUNT, (ram_words + block - 1) / block);
}

}  // namespace

uint32_t fnp_sram_size(const Shape& weights_shape, int bits) {
  const NeuronRows rows(weights_shape[1], bits);
  // The image takes neurons times the words of one row, without the rounding of get_fnp_sram_size.
  return weights_shape[0] * rows.row;
}

uint32_t get_fnp_input_size(const Layer& layer) {
  const Shape input = layer.input_dimensions().front();
  return (input[0] * input[1] * input[2] + 31) >> 5;
}

uint32_t get_fnp_sram_size(const Layer& layer) {
  const uint32_t size =
      fnp_sram_size(layer.variables().get("weights")->dimensions(), layer.params()->get("weights_bits"));
  // When the block needs the larger configuration format, the size is raised to a multiple of 16;
  // for example 1000 becomes 1008.
  return dma::config_block_size_needs_xl(size) ? (size + 15) & ~15u : size;
}

std::vector<uint32_t> format_fnp_ram(const Dense& weights, const Dense& threshold, const Dense& t16, int bits,
                                     bool activation) {
  const Shape& shape = weights.dimensions();
  const NeuronRows rows(shape[1], bits);
  // Sized in 64 bits so that the image always holds every index written.
  std::vector<uint32_t> ram(size_t{shape[0]} * rows.row, 0);
  write_weights(weights, bits, rows, &ram);
  write_thresholds(threshold, t16, shape[0], rows, activation, &ram);
  return ram;
}

std::map<hw::Ident, std::vector<uint32_t>> dense_layer_registers(const Device& device, const Layer& layer,
                                                                 const LayerRouting& routing, bool learning,
                                                                 const Layer* next, const LayerRouting* next_routing,
                                                                 bool ib_spikes, bool mesh_flag) {
  // Only the first routed component is configured.
  const hw::Component& component = routing.components.at(0);
  const uint8_t input_bits = layer.input_bits();
  const LayerParams& params = *layer.params();
  const Shape input = layer.input_dimensions().front();
  const Shape weights_shape = layer.variables().get("weights")->dimensions();
  const uint32_t units = static_cast<uint32_t>(params.get("units"));
  const int act_bits = params.get("act_bits");
  const bool activation = params.get("activation") != 0;
  const int weights_bits = params.get("weights_bits");

  std::vector<uint32_t> regs = default_np_regs();
  // A value of 7 sets all three mode bits, which marks the NP as an FNP.
  set_np_field(&regs, 1, REG1_FNP_MODE, 7);
  if (on_fnp2(component)) {
    set_np_field(&regs, 1, REG2_NP2NP_CFG, 3);
  } else {
    set_np_field(&regs, 1, REG2_NP2NP_CFG, 1);
    set_np_field(&regs, 1, REG2_CNP4FNP_NUM, 1);
  }
  // The throw comes before the buffer mode is written, so no register vector is returned for this
  // case.
  if (input_bits == 4 && !component.single_buffer()) {
    throw std::invalid_argument("4-bit FNP inputs require single buffer mode.");
  }
  set_np_field(&regs, 1, REG1_SINGLE_BUFFER, component.single_buffer() ? 1 : 0);
  write_word3(&regs, input_bits, weights_bits, act_bits, activation, routing.layer_index);
  write_input_geometry(&regs, input);
  set_np_field(&regs, 15, FNP2_FN_TOTAL, units);
  set_np_field(&regs, 16, REG16_RESERVED_0, 0);
  set_np_field(&regs, 16, REG16_RESERVED_28, 0);
  set_np_field(&regs, 16, REG16_ACTIVATION, activation ? 1 : 0);
  if (!on_fnp2(component)) {
    // The memory fields use the unrounded image size.
    write_fnp3_memory(&regs, fnp_sram_size(weights_shape, weights_bits));
  }
  // When learning is off, a null learning object is passed to the learning register setup.
  format_learning_common_regs(&regs, learning ? layer.learning() : nullptr);
  format_mesh_registers_set_output_to_NPs(&regs, routing.source_components(), routing.components,
                                          routing.destination_components(), routing.routing, routing.sources_p2p,
                                          routing.destinations_p2p, mesh_flag);
  if (on_fnp2(component)) {
    format_mesh_cfg_dma_reg(&regs, device.mesh().dma_conf);
  }
  // The next-layer fields are applied after the mesh fields, and the input-spike setting comes
  // last.
  reconfigure_for_next(&regs, component.ident, next, next_routing);
  if (ib_spikes) {
    set_ib_spikes(&regs);
  }
  return {{component.ident, std::move(regs)}};
}

std::map<hw::Ident, std::vector<uint32_t>> dense_layer_registers(const Device& device, const Layer& layer,
                                                                 bool learning, const std::shared_ptr<Layer>& next,
                                                                 bool ib_spikes, bool mesh_flag) {
  const LayerRouting routing = routing_of(layer);
  // Without a next layer, both the next layer and its routing are passed as null.
  if (!next) {
    return dense_layer_registers(device, layer, routing, learning, nullptr, nullptr, ib_spikes, mesh_flag);
  }
  const LayerRouting next_routing = routing_of(*next);
  return dense_layer_registers(device, layer, routing, learning, next.get(), &next_routing, ib_spikes, mesh_flag);
}

std::unique_ptr<program::Record> record_program_dense_layer(const Device& device, const Layer& layer,
                                                            const LayerRouting& routing, const Layer* next,
                                                            const LayerRouting* next_routing, bool ib_spikes,
                                                            bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                            bool registers_only) {
  const hw::Component& component = routing.components.at(0);
  const LayerParams& params = *layer.params();
  const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
  std::unique_ptr<program::Record> record = program::new_record(device.version());
  // An NP listed in `nps` gets an empty record; neither its registers nor its memory image are
  // recorded.
  if (std::find(nps.begin(), nps.end(), component.ident) != nps.end()) {
    return record;
  }
  const auto regs =
      dense_layer_registers(device, layer, routing, false, next, next_routing, ib_spikes, mesh_flag);
  record->add_np_track(component.ident, target::NpRegisters, 0, regs.at(component.ident), true, true);
  if (registers_only) {
    return record;
  }
  const std::shared_ptr<const Dense> threshold = layer.variables().get("threshold");
  // The step values are derived from the layer's act_step tensor before the image is formatted.
  const std::shared_ptr<Dense> t16 = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
  const std::vector<uint32_t> ram =
      format_fnp_ram(*weights, *threshold, *t16, params.get("weights_bits"), params.get("activation") != 0);
  if (on_fnp2(component)) {
    record->add_fnp2_filters_track(component.ident, ram);
  } else {
    record->add_np_track(component.ident, target::FnpRam, 0, ram, true, true);
  }
  return record;
}

std::unique_ptr<program::Record> record_program_dense_layer(const Device& device, const Layer& layer,
                                                            std::shared_ptr<Layer> next, bool ib_spikes,
                                                            bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                            bool registers_only) {
  // Binding to the RoutedRecorder type selects the routed overload above, which
  // record_from_mappings then calls.
  const RoutedRecorder recorder = record_program_dense_layer;
  return record_from_mappings(recorder, device, layer, next, ib_spikes, mesh_flag, nps, registers_only);
}

}  // namespace v1
}  // namespace lumeq
