// The small models the learning tests compile: binary inputs feeding a
// FullyConnected layer with binary weights and activations, and the
// learning parameters they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/model.h"

namespace lumeq {
namespace learning_models {

// Initial plasticity 0.5, competition 0.25, minimum plasticity 0.1, decay 0.25.
inline std::shared_ptr<LearningParams> unsupervised(double num_weights, double num_classes = 2) {
  return LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", num_weights},
                                                                  {"num_classes", num_classes},
                                                                  {"initial_plasticity", 0.5},
                                                                  {"learning_competition", 0.25},
                                                                  {"min_plasticity", 0.1},
                                                                  {"plasticity_decay", 0.25}});
}

// InputData 1 x 1 x `channels` of 1 bit.
inline std::shared_ptr<Layer> binary_input(int channels, const std::string& name) {
  return testing_util::make(LayerType::InputData,
                            {{"input_width", 1}, {"input_height", 1}, {"input_channels", channels}, {"input_bits", 1},
                             {"input_signed", 0}},
                            name);
}

inline testing_util::Params binary_fully_connected(int units) {
  return {{"units", units}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
}

// Samples of 1 x 1 x `channels` bits: bit p of masks[s] is input p of
// sample s.
inline std::shared_ptr<const Dense> bit_samples(const std::vector<uint64_t>& masks, uint32_t channels) {
  const auto count = static_cast<uint32_t>(masks.size());
  std::shared_ptr<Dense> inputs =
      Dense::create(TensorType::uint8, Shape{count, 1, 1, channels}, Dense::Layout::RowMajor);
  for (uint32_t s = 0; s < count; ++s) {
    for (uint32_t p = 0; p < channels; ++p) {
      inputs->data<uint8_t>()[s * channels + p] = (masks[s] >> p) & 1;
    }
  }
  return inputs;
}

// The connected inputs of each neuron of `layer`'s ColMajor (units, inputs,
// 1, 1) binary weights, as masks (at most 64 inputs).
inline std::vector<uint64_t> connection_masks(const Layer& layer) {
  const auto weights = layer.variables().get("weights");
  const uint32_t units = weights->dimensions()[0];
  const uint64_t inputs = weights->size() / units;
  const auto* w = reinterpret_cast<const int8_t*>(weights->buffer()->data());
  std::vector<uint64_t> masks(units, 0);
  for (uint32_t j = 0; j < units; ++j) {
    for (uint64_t p = 0; p < inputs && p < 64; ++p) {
      masks[j] |= uint64_t{w[j + units * p] != 0} << p;
    }
  }
  return masks;
}

}  // namespace learning_models
}  // namespace lumeq
