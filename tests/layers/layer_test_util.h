// Helpers of the layer catalogue tests: making layers, chaining them through
// the layer base and comparing their variables.
#pragma once

#include <gtest/gtest.h>

#include "common/expect_error.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layers/api.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace testing_util {

using Params = std::map<std::string, int>;

// Builds the parameter object first, then the layer under `name`, which defaults to "l"; errors
// thrown by either factory reach the caller, and the refusal tables rely on that.
inline std::shared_ptr<Layer> make(LayerType type, const Params& params, const std::string& name = "l") {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

// A valid parameter set of each layer type.
inline Params valid_params(LayerType type) {
  // Each set is the baseline that the tables change one key at a time. A pool_type of 0 with
  // pooling sizes and strides of -1 asks for no pooling. Types not listed here fall to the empty
  // set.
  switch (type) {
    case LayerType::InputData:
      return {{"input_bits", 8}, {"input_width", 8}, {"input_height", 8}, {"input_channels", 3}, {"input_signed", 0}};
    case LayerType::InputConvolutional:
      return {{"input_width", 32}, {"input_height", 32}, {"input_channels", 3}, {"kernel_width", 5},
              {"kernel_height", 5}, {"padding", 1}, {"filters", 16}, {"stride_x", 1}, {"stride_y", 1},
              {"weights_bits", 8}, {"pooling_width", -1}, {"pooling_height", -1}, {"pool_type", 0},
              {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1}, {"act_bits", 4},
              {"padding_value", 0}};
    // FullyConnected is the only entry with one-bit weights and one-bit activations.
    case LayerType::FullyConnected: return {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      return {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 8}, {"stride_x", 1},
              {"stride_y", 1}, {"weights_bits", 8}, {"pooling_width", -1}, {"pooling_height", -1},
              {"pool_type", 0}, {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1},
              {"act_bits", 4}};
    case LayerType::Add: return {{"output_bits", 8}, {"buffer_bits", 32}};
    // Concatenate and Dequantizer accept no key at all; any key is refused with "Expected keys :
    // {}".
    case LayerType::Concatenate:
    case LayerType::Dequantizer: return {};
    case LayerType::Conv2D:
      return {{"filters", 8}, {"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 0}, {"pool_type", 0},
              {"pool_size", -1}, {"pool_stride", -1}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::InputConv2D:
      return {{"input_x", 32}, {"input_y", 32}, {"input_channels", 3}, {"kernel_size", 3}, {"filters", 16},
              {"kernel_stride", 1}, {"padding", 1}, {"pool_type", 0}, {"pool_size", -1}, {"pool_stride", -1},
              {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::DepthwiseConv2D:
      return {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 1}, {"pool_type", 0}, {"pool_size", -1},
              {"pool_stride", -1}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::Conv2DTranspose:
      return {{"filters", 32}, {"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::DepthwiseConv2DTranspose:
      return {{"kernel_size", 4}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::BufferTempConv:
      return {{"filters", 32}, {"fifo_size", 5}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    case LayerType::DepthwiseBufferTempConv:
      return {{"fifo_size", 5}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
    // weights_bits and post_op_buffer_bits are left out because the layer fills them in itself, as
    // 8 and 32 in the Dense1D tests.
    case LayerType::Dense1D: return {{"units", 10}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 0}};
    case LayerType::StatefulRecurrent:
      return {{"subsample", 2}, {"stateful_channels", 64}, {"output_channels", 32}, {"buffer_bits", 32},
              {"output_bits", 8}, {"post_op_buffer_bits", 32}, {"internal_state_bits", 16}, {"activation", 0}};
    case LayerType::Quantizer:
      return {{"output_bits", 8}, {"input_width", 32}, {"input_height", 24}, {"input_channels", 3},
              {"output_signed", 1}, {"channels_first", 0}};
    // 44 is the top of the range that WispPostProcessing accepts for buffer_bits.
    case LayerType::WispPostProcessing: return {{"buffer_bits", 44}};
    default: return {};
  }
}

// Links `layer` behind `inbounds` the way the model does, then builds it.
inline std::shared_ptr<Layer> link(const std::shared_ptr<Layer>& layer,
                                   const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // The dynamic_cast to a reference throws std::bad_cast when an inbound is not a LayerImpl.
  // Outbounds are registered before build runs, the same order the model uses.
  for (const auto& inbound : inbounds) {
    dynamic_cast<LayerImpl&>(*inbound).add_outbound(layer);
  }
  layer->build(inbounds);
  return layer;
}

// An InputData has no inbounds, so it is built with an empty list. Its name is "input", the name
// quoted by the WispPostProcessing error messages.
inline std::shared_ptr<Layer> input_data(uint32_t w, uint32_t h, uint32_t c, int bits = 8, int is_signed = 0) {
  return link(make(LayerType::InputData, {{"input_bits", bits},
                                          {"input_width", static_cast<int>(w)},
                                          {"input_height", static_cast<int>(h)},
                                          {"input_channels", static_cast<int>(c)},
                                          {"input_signed", is_signed}},
                   "input"),
              {});
}

using test::expect_error;

// A parameter table row: a change of a valid parameter set, and the
// exception it must raise (empty text: accepted).
struct Refusal {
  // Entries merged over the valid set; a listed key overrides the valid value.
  Params change;
  // Exact expected message; empty means the changed set must be accepted.
  std::string error;
  bool runtime = false;  // std::runtime_error instead of std::invalid_argument
  // Keys removed after `change` is applied, so a key present in both ends up absent.
  std::vector<std::string> erase = {};
};

// Each row starts from a fresh copy of `valid`, so rows never leak into one another. The trace
// carries the expected text, which makes a failing row identifiable.
inline void expect_refusals(LayerType type, const Params& valid, const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    Params params = valid;
    for (const auto& entry : row.change) {
      params[entry.first] = entry.second;
    }
    for (const auto& key : row.erase) {
      params.erase(key);
    }
    SCOPED_TRACE(row.error.empty() ? "accepted" : row.error);
    if (row.error.empty()) {
      EXPECT_NO_THROW(make(type, params));
    } else if (row.runtime) {
      expect_error<std::runtime_error>([&] { make(type, params); }, row.error);
    } else {
      expect_error<std::invalid_argument>([&] { make(type, params); }, row.error);
    }
  }
}

struct VariableRow {
  std::string name;
  TensorType type;
  Shape shape;
  Dense::Layout layout = Dense::Layout::RowMajor;
};

// The layer holds exactly these variables.
inline void expect_variables(const Layer& layer, const std::vector<VariableRow>& rows) {
  std::vector<std::string> names;
  for (const VariableRow& row : rows) {
    names.push_back(row.name);
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(layer.variables().has(row.name));
    const auto var = layer.variables().get(row.name);
    EXPECT_EQ(var->type(), row.type);
    EXPECT_EQ(var->dimensions(), row.shape);
    EXPECT_EQ(var->layout(), row.layout);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(layer.variables().names(), names);
}

// The per-channel variables of the second-generation classes: the bias
// pair, the ReLU activation pair when `relu`, the output scale pair.
inline std::vector<VariableRow> channel_variables(uint32_t n, bool relu, std::vector<VariableRow> more = {}) {
  more.push_back({"bias", TensorType::int8, Shape{n}});
  more.push_back({"bias_shift", TensorType::uint8, Shape{n}});
  if (relu) {
    more.push_back({"max_value", TensorType::uint8, Shape{n}});
    more.push_back({"max_value_shift", TensorType::uint8, Shape{n}});
  }
  more.push_back({"output_scales", TensorType::uint8, Shape{n}});
  more.push_back({"output_shift", TensorType::int8, Shape{n}});
  return more;
}

// These are the exact texts expect_error compares against, so any change in wording must be
// matched here.
constexpr const char* kIncoherentPooling =
    "Incoherent pooling parameters: pool_size should be -1 when pool_type is set to PoolType.NoPooling or "
    "PoolType.Average, or should be > 0 when pool_type is set to PoolType.Max.";
constexpr const char* kPoolStrideAboveSize = "Parameter pool_stride cannot be higher than pool_size.";

template <typename T>
T first_value(const Layer& layer, const std::string& name) {
  // Reads element 0 of the named variable, interpreted as T.
  return layer.variables().get(name)->data<T>()[0];
}

}  // namespace testing_util
}  // namespace lumeq
