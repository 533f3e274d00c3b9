/*
 * Builds the program records of standard and separable convolutions on first-generation CNPs. Each
 * routed recorder hands record_cnp_layer two callbacks: one that builds the register images of all
 * NPs and runs once, and one that formats the weight blocks of a component. For each component
 * that has an image, record_cnp_layer then adds its registers and, unless only registers are
 * wanted, its weight blocks and thresholds. The overloads that take a next layer pass the routed
 * recorders to record_from_mappings.
 */
#include "v1/cnp_recording.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "device/device.h"
#include "layers/convolutional.h"
#include "model/layer_impl.h"
#include "v1/cnp_registers.h"
#include "v1/cnp_weights_formatting.h"
#include "v1/np_registers.h"
#include "v1/routed_record.h"
#include "v1/threshold_words.h"

namespace lumeq {
namespace v1 {
namespace {

// One weight block of an NP: its address in the weight memory and words.
struct WeightBlock {
  // Where the block starts in the weight memory. The separable pointwise block starts past the
  // depthwise one.
  uint16_t address;
  std::vector<uint32_t> words;
};
// The weight blocks of one component.
using NpWeights = std::function<std::vector<WeightBlock>(const hw::Component&)>;
using RegisterImages = std::function<NpRegisterImages()>;

// Every track is added with the same two true flags, so registers, weights and thresholds differ
// only by target, address and words.
void add_block(program::Record* record, const hw::Ident& ident, dma::Target target, uint16_t address,
               const std::vector<uint32_t>& words) {
  record->add_np_track(ident, target, address, words, true, true);
}

std::unique_ptr<program::Record> record_cnp_layer(const Device& device, const Layer& layer,
                                                  const std::vector<hw::Component>& components,
                                                  const RegisterImages& register_images, const NpWeights& np_weights,
                                                  bool registers_only) {
  const LayerParams& params = *layer.params();
  // Register images are built once for the layer, then looked up per component by ident.
  const NpRegisterImages images = register_images();
  std::unique_ptr<program::Record> record = program::new_record(device.version());
  for (const hw::Component& component : components) {
    // Formatted before the lookup, so a component without an image is still formatted, then
    // skipped.
    const std::vector<WeightBlock> weights = np_weights(component);
    const auto image = images.find(component.ident);
    // A component with no register image gets no track of any kind.
    if (image == images.end()) {
      continue;
    }
    add_block(record.get(), component.ident, target::NpRegisters, 0, image->second);
    // With registers_only, only the register images are recorded.
    if (registers_only) {
      continue;
    }
    for (const WeightBlock& block : weights) {
      add_block(record.get(), component.ident, target::Weights, block.address, block.words);
    }
    // Thresholds are rebuilt for each component and cover only that component's filters, from
    // start_neuron on.
    const std::shared_ptr<Dense> t16 = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
    const bool activation = params.get("activation") != 0;
    add_block(record.get(), component.ident, target::Thresholds, 0,
              format_cnp_threshold(*layer.variables().get("threshold"), *t16, activation,
                                   component.start_neuron(), component.filters()));
  }
  return record;
}

}  // namespace

// Produces two words per filter, threshold then step, for filters first to first + count - 1. With
// first 8 and count 4, that is 8 words from filters 8 to 11. The end is computed in 64 bits so the
// size checks cannot be passed by wrapping. Without activation the threshold tensor is never read,
// so its size is not checked.
std::vector<uint32_t> format_cnp_threshold(const Dense& thresholds, const Dense& t16, bool activation,
                                           uint32_t first, uint32_t count) {
  const int32_t* threshold_values = thresholds.data<int32_t>();
  const int32_t* steps = t16.data<int32_t>();
  const uint64_t end = uint64_t{first} + count;
  if ((activation && end > thresholds.size()) || end > t16.size()) {
    throw std::invalid_argument("The layer holds fewer thresholds than the filters of its NP.");
  }
  std::vector<uint32_t> words(2 * size_t{count}, 0);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = first + k;
    // Without activation every filter gets kNoActivationThreshold, whatever the thresholds hold.
    words[2 * k] = activation ? threshold_word(threshold_values[i]) : kNoActivationThreshold;
    words[2 * k + 1] = step_word<CnpError>(steps[i]);
  }
  return words;
}

std::unique_ptr<program::Record> record_program_conv_layer(const Device& device, const Layer& layer,
                                                           const LayerRouting& routing, const Layer* next,
                                                           const LayerRouting* next_routing, bool ib_spikes,
                                                           bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                           bool registers_only) {
  (void)dynamic_cast<const Convolutional&>(layer);
  const int weights_bits = layer.params()->get("weights_bits");
  const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
  // Captures by reference; record_cnp_layer calls it while these locals are still alive.
  auto images = [&] { return conv_layer_registers(layer, routing, next, next_routing, ib_spikes, mesh_flag, nps); };
  auto np_weights = [&](const hw::Component& component) {
    const uint32_t s = component.start_neuron();
    const uint32_t n = component.filters();
    // Each component gets one block at address 0 with only its own filters. 4-bit weights have
    // their own formatter, while 1- and 2-bit weights share the other, which a flag tells whether
    // they are 2-bit.
    return std::vector<WeightBlock>{{0, weights_bits == 4 ? format_4bits_std_cnp_weights(*weights, s, n)
                                                          : format_std_cnp_weights(weights, weights_bits == 2, s, n)}};
  };
  return record_cnp_layer(device, layer, routing.components, images, np_weights, registers_only);
}

std::unique_ptr<program::Record> record_program_sep_conv_layer(const Device& device, const Layer& layer,
                                                               const LayerRouting& routing, const Layer* next,
                                                               const LayerRouting* next_routing, bool ib_spikes,
                                                               bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                               bool registers_only) {
  (void)dynamic_cast<const SeparableConvolutional&>(layer);
  const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
  const std::shared_ptr<const Dense> weights_pw = layer.variables().get("weights_pw");
  const int weights_bits = layer.params()->get("weights_bits");
  // The depthwise weights are formatted once and the same block, at address 0, goes to every
  // component.
  const std::vector<uint32_t> dw = format_sep_cnp_dw_weights(*weights, weights_bits);
  // The depthwise word count rounded up to a multiple of 16, then divided by 16, is the pointwise
  // block's address: 40 words give 3.
  const auto pw_address = static_cast<uint16_t>((dw.size() + 15) / 16);
  auto images = [&] {
    return sep_conv_layer_registers(layer, routing, next, next_routing, ib_spikes, mesh_flag, nps);
  };
  auto np_weights = [&](const hw::Component& component) {
    return std::vector<WeightBlock>{
        {0, dw},
        {pw_address, format_sep_cnp_pw_weights(*weights_pw, weights_bits, component.start_neuron(),
                                               component.filters())}};
  };
  return record_cnp_layer(device, layer, routing.components, images, np_weights, registers_only);
}

std::unique_ptr<program::Record> record_program_conv_layer(const Device& device, const Layer& layer,
                                                           std::shared_ptr<Layer> next, bool ib_spikes,
                                                           bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                           bool registers_only) {
  // Binds the LayerRouting overload above, which record_from_mappings then calls.
  const RoutedRecorder recorder = record_program_conv_layer;
  return record_from_mappings(recorder, device, layer, next, ib_spikes, mesh_flag, nps, registers_only);
}

std::unique_ptr<program::Record> record_program_sep_conv_layer(const Device& device, const Layer& layer,
                                                               std::shared_ptr<Layer> next, bool ib_spikes,
                                                               bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                               bool registers_only) {
  // Binds the separable LayerRouting overload in the same way.
  const RoutedRecorder recorder = record_program_sep_conv_layer;
  return record_from_mappings(recorder, device, layer, next, ib_spikes, mesh_flag, nps, registers_only);
}

}  // namespace v1
}  // namespace lumeq
