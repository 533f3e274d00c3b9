/*
 * Builds the on-chip learning program of a FullyConnected layer with 1-bit weights and reads the
 * learned state back. record_program_learning_dense_layer makes two register images and an FNP RAM
 * image, which format_fnp_learning_fields completes with each neuron's header fields. After a fit,
 * fnp_update_learn_vars copies the device's learning memory, and update_learn_vars decodes that
 * same row layout back into weights, threshold_learning and thswap. Writer and reader share
 * row_words and the field positions, so a change on one side must be matched on the other.
 */
#include "v1/learn_recording.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "device/device.h"
#include "device/hardware_device.h"
#include "model/layer_impl.h"
#include "v1/fnp_recording.h"
#include "v1/layer_routing.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

constexpr uint32_t kInputsPerWord = 32;
constexpr uint32_t kRowHeaderWords = 4;
// Header words of the FnpRam block in front of an FNP3's learning memory.
constexpr uint32_t kFnp3HeaderWords = 2;

// Fields of a neuron row.
constexpr RegDetail ROW1_CLASS{20, 10};
constexpr RegDetail ROW2_NUM_WEIGHTS{0, 20};
constexpr RegDetail ROW2_THRESHOLD_HIGH{16, 4};  // learning threshold bits 16-19
constexpr RegDetail ROW3_THRESHOLD_LOW{16, 16};  // learning threshold bits 0-15
constexpr RegDetail ROW3_THSWAP{0, 16};
constexpr uint32_t kLearningThresholdBits = 20;

// One neuron row is 4 header words followed by the weight bits packed 32 per word; 100 inputs take
// ceil(100/32) = 4 bit words, 8 words in all.
uint32_t row_words(uint32_t inputs) { return (inputs + kInputsPerWord - 1) / kInputsPerWord + kRowHeaderWords; }

// A learning parameter truncated toward zero, clamped to 32-bit integers.
int32_t truncated(double value) {
  const double low = std::numeric_limits<int32_t>::min();
  const double high = std::numeric_limits<int32_t>::max();
  // Clamping before the cast keeps a value such as 3e10 from an out-of-range conversion; 2.9
  // becomes 2 and -2.9 becomes -2.
  return static_cast<int32_t>(std::max(low, std::min(high, value)));
}

void check_values(const Dense& values, uint32_t count) {
  if (values.size() < count) {
    throw std::invalid_argument("The learning variables hold fewer values than the layer's neurons.");
  }
}

std::unique_ptr<program::Record> register_record(const Device& device, const Layer& layer, bool learning,
                                                 bool ib_spikes, const hw::Ident& ident) {
  auto record = program::new_record(device.version());
  const auto images = dense_layer_registers(device, layer, learning, nullptr, ib_spikes, false);
  record->add_np_track(ident, target::NpRegisters, 0, images.at(ident), true, true);
  return record;
}

// A zero-filled column-major copy of the variable's type and shape.
std::shared_ptr<Dense> blank_like(const Dense& variable) {
  return Dense::create(variable.type(), variable.dimensions(), Dense::Layout::ColMajor);
}

}  // namespace

void format_fnp_learning_fields(std::vector<uint32_t>* ram, const Layer& layer) {
  const LearningParams* learning = layer.learning();
  if (learning == nullptr) {
    throw std::invalid_argument("Layer '" + layer.get_name() + "' is not compiled for learning.");
  }
  const Dense& weights = *layer.variables().get("weights");
  const Dense& threshold_learning = *layer.variables().get("threshold_learning");
  const Dense& thswap = *layer.variables().get("thswap");
  const int32_t num_classes = truncated(learning->get("num_classes"));
  const int32_t num_weights = truncated(learning->get("num_weights"));
  const uint32_t row = row_words(weights.dimensions()[1]);
  const auto units = static_cast<uint32_t>(layer.params()->get("units"));
  if (uint64_t{units} * row > ram->size()) {
    throw std::invalid_argument("The FNP image holds fewer neurons than the layer's units.");
  }
  const int32_t* thresholds = threshold_learning.data<int32_t>();
  const int32_t* swaps = thswap.data<int32_t>();
  check_values(threshold_learning, units);
  check_values(thswap, units);
  // Neurons are split into equal runs per class: 12 units and 3 classes give 4 per class, so
  // neurons 0-3 get class 1 and 8-11 class 3. With one class or none, no class field is written.
  const uint32_t per_class = num_classes > 1 ? units / static_cast<uint32_t>(num_classes) : 0;
  if (num_classes > 1 && per_class == 0) {
    throw std::invalid_argument("The layer has fewer units than learning classes.");
  }
  // num_weights is the same for every neuron, so its 20-bit width is checked once before the loop
  // rather than per row.
  if (units > 0 && static_cast<uint32_t>(num_weights) > 0xFFFFF) {
    panic_field_overflow(static_cast<uint32_t>(num_weights), ROW2_NUM_WEIGHTS.width);
  }
  for (uint32_t n = 0; n < units; ++n) {
    uint32_t* words = ram->data() + size_t{n} * row;
    if (num_classes > 1) {
      set_field(&words[1], ROW1_CLASS, n / per_class + 1);
    }
    set_field(&words[2], ROW2_NUM_WEIGHTS, static_cast<uint32_t>(num_weights));
    const int32_t t = thresholds[n];
    if (t < 0) {
      throw FnpError("Negative value for threshold_learning not supported.");
    }
    // The 20-bit threshold is split: bits 16-19 go to the top of word 2 beside num_weights, bits
    // 0-15 to the top half of word 3, whose low half holds thswap.
    check_signed_range(t, kLearningThresholdBits);
    set_field(&words[2], ROW2_THRESHOLD_HIGH, static_cast<uint32_t>(t) >> 16);
    set_field(&words[3], ROW3_THRESHOLD_LOW, static_cast<uint32_t>(t) & 0xFFFF);
    set_field(&words[3], ROW3_THSWAP, static_cast<uint32_t>(swaps[n]));
  }
}

program::LearnRecordsPtr record_program_learning_dense_layer(const Device& device, const Layer& layer,
                                                            bool ib_spikes) {
  const LayerRouting routing = routing_of(layer);
  const hw::Component& component = routing.components.at(0);
  const LayerParams& params = *layer.params();
  if (params.get("weights_bits") != 1) {
    throw FnpError("Only layers with binary weights can be trained.");
  }
  program::LearnRecordsPtr records;
  // Both register images target the same single component and differ only in the learning flag
  // passed to dense_layer_registers.
  records.registers_learning_on = register_record(device, layer, true, ib_spikes, component.ident);
  records.registers_learning_off = register_record(device, layer, false, ib_spikes, component.ident);
  records.weights = program::new_record(device.version());

  const auto& variables = layer.variables();
  const std::shared_ptr<Dense> t16 = get_threshold_t16_from_act_steps(*variables.get("act_step"));
  std::vector<uint32_t> ram = format_fnp_ram(*variables.get("weights"), *variables.get("threshold"), *t16,
                                             params.get("weights_bits"), params.get("activation") != 0);
  // The learning fields are written over the plain 1-bit RAM image, so format_fnp_ram must run
  // first.
  format_fnp_learning_fields(&ram, layer);
  // An FNP2 gets the image as a filters track; any other component gets it as an FnpRam block at
  // offset 0.
  if (component.type == hw::Type::FNP2) {
    records.weights->add_fnp2_filters_track(component.ident, ram);
  } else {
    records.weights->add_np_track(component.ident, target::FnpRam, 0, ram, true, true);
  }
  records.fnp_sram_words = get_fnp_sram_size(layer);
  return records;
}

void update_learn_vars(VariablesImpl* variables, const std::vector<uint32_t>& mem, bool on_fnp3) {
  const std::shared_ptr<const Dense> current = variables->get("weights");
  const Shape shape = current->dimensions();
  const uint32_t neurons = shape[0];
  const uint32_t inputs = shape[1];
  const uint32_t row = row_words(inputs);
  // On an FNP3 the learning memory starts with the FnpRam block's two header words, which are
  // skipped.
  const size_t offset = on_fnp3 ? kFnp3HeaderWords : 0;
  if (mem.size() < offset + size_t{neurons} * row) {
    throw std::invalid_argument("The learning memory is smaller than the learning layer's image.");
  }
  const uint32_t* image = mem.data() + offset;

  // The new tensor is column-major, so indexing goes through its strides rather than assuming a
  // neuron-by-input row-major layout.
  std::shared_ptr<Dense> weights = blank_like(*current);
  int8_t* w = weights->data<int8_t>();
  const std::vector<uint32_t>& strides = weights->strides();
  for (uint32_t n = 0; n < neurons; ++n) {
    const uint32_t* plane = image + size_t{n} * row + kRowHeaderWords;
    for (uint32_t i = 0; i < inputs; ++i) {
      // Input i is bit i % 32 of word i / 32 after the row header; input 37 is bit 5 of the second
      // weight word.
      w[uint64_t{n} * strides[0] + uint64_t{i} * strides[1]] = static_cast<int8_t>((plane[i / 32] >> (i % 32)) & 1);
    }
  }
  variables->set("weights", weights);

  std::shared_ptr<Dense> threshold_learning = blank_like(*variables->get("threshold_learning"));
  std::shared_ptr<Dense> thswap = blank_like(*variables->get("thswap"));
  int32_t* thresholds = threshold_learning->data<int32_t>();
  int32_t* swaps = thswap->data<int32_t>();
  // Only as many thresholds are decoded as the neuron count and both tensors allow; any further
  // entries stay zero.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
      neurons, std::min(threshold_learning->size(), thswap->size())));
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t* words = image + size_t{n} * row;
    // Reassembles the split threshold: word 2 bits 16-19 already sit at their final position, and
    // the top half of word 3 supplies bits 0-15.
    thresholds[n] = static_cast<int32_t>((words[2] & 0xF0000u) | (words[3] >> 16));
    swaps[n] = static_cast<int32_t>(words[3] & 0xFFFFu);
  }
  variables->set("threshold_learning", threshold_learning);
  variables->set("thswap", thswap);
}

void fnp_update_learn_vars(HardwareDevice* device, VariablesImpl* variables, bool on_fnp3) {
  // The buffer covers the device's whole learning memory and is zero-filled before the device
  // writes into it.
  std::vector<uint32_t> mem(device->learn_mem_size(), 0);
  device->learn_mem(mem.data());
  update_learn_vars(variables, mem, on_fnp3);
}

}  // namespace v1
}  // namespace lumeq
