/*
 * Collects the parameter checks shared by the layer classes. Each check is a free function that
 * throws on a refused value: std::invalid_argument for parameters, std::runtime_error for the
 * inbound check. Two functions map a weight bit width to a tensor type. None of them keeps any
 * state, so they can be called in any order, though callers read parameters the checks expect to
 * exist.
 */
#include "layers/layer_checks.h"

#include <stdexcept>
#include <string>

#include "model/layer.h"
#include "model/layer_enums.h"

namespace lumeq {
namespace layer_checks {
namespace {

// Shared by v1_pooling_axis and max_pooling.
constexpr const char* kIncoherentPooling =
    "Incoherent pooling parameters: pool_size should be -1 when pool_type is set to PoolType.NoPooling or "
    "PoolType.Average, or should be > 0 when pool_type is set to PoolType.Max.";
constexpr const char* kStrideAboveWindow = "Parameter pool_stride cannot be higher than pool_size.";

// The range of a signed 8-bit value.
bool fits_int8(int value) { return value >= -128 && value <= 127; }

}  // namespace

void bits_in_range(const LayerParams& params, const char* key, int max) {
  const int value = params.get(key);
  // With the default max of 32, both 0 and 33 are refused.
  if (value < 1 || value > max) {
    throw std::invalid_argument(std::string("The ") + key + " parameter must be between 1 and " +
                                std::to_string(max) + ".");
  }
}

void output_buffer_bits(const LayerParams& params) {
  // The keys are checked in this order, so a bad output_bits is reported before a bad buffer_bits.
  for (const char* key : {"output_bits", "buffer_bits", "post_op_buffer_bits"}) {
    bits_in_range(params, key);
  }
}

void insert_default_bits(LayerParamsImpl& params) {
  params.insert("post_op_buffer_bits", 32);
  params.insert("weights_bits", 8);
}

int positive(const LayerParams& params, const char* key, const char* message) {
  const int value = params.get(key);
  if (value < 1) {
    throw std::invalid_argument(message);
  }
  return value;
}

void preceding_unsigned_8_bits(const Layer& self, const std::vector<std::shared_ptr<Layer>>& inbounds,
                               const char* class_name) {
  // This compares against the layer's own input bit width rather than a fixed 8.
  if (!inbounds.empty() && (inbounds[0]->output_signed() || inbounds[0]->output_bits() != self.input_bits())) {
    throw std::runtime_error(std::string("The layer preceding ") + class_name +
                             " must output unsigned 8-bit values.");
  }
}

void odd_kernel(int value, const char* key) {
  // Negative values are refused by the first test, before the modulo, which would give -1 for -3.
  if (value <= 0 || value % 2 == 0) {
    throw std::invalid_argument(std::string("Parameter ") + key + " must be strictly positive and odd.");
  }
}

void positive_stride(int stride, const char* key) {
  // The low byte is also read as signed: 256 gives 0 and 128 gives -128, both refused, while 129
  // gives -127.
  if (static_cast<int8_t>(stride) < 1 || stride < 1) {
    throw std::invalid_argument(std::string(key) + " must be strictly positive.");
  }
}

uint32_t input_size(int value, const char* name) {
  // Zero and negative values get separate messages.
  if (value == 0) {
    throw std::invalid_argument(std::string("Parameter ") + name + " cannot be 0.");
  }
  if (value < 0) {
    throw std::invalid_argument(std::string("Parameter ") + name + " must be strictly positive.");
  }
  return static_cast<uint32_t>(value);
}

TensorType v1_weights_type(int weights_bits) {
  switch (weights_bits) {
    case 1: return TensorType::bit;
    case 2: return TensorType::int2;
    case 4: return TensorType::int4;
    // Every other width, including 8 and unlisted values such as 3, maps to int8.
    default: return TensorType::int8;
  }
}

// Any width other than 8 maps to int4.
TensorType v2_weights_type(int weights_bits) { return weights_bits == 8 ? TensorType::int8 : TensorType::int4; }

void pooling_fits_8_bits(int window, int stride) {
  if (!fits_int8(window)) {
    throw std::invalid_argument("Parameter pool_size must be between -128 and 127.");
  }
  if (!fits_int8(stride)) {
    throw std::invalid_argument("Parameter pool_stride must be between -128 and 127.");
  }
}

void v1_pooling_axis(int pool_type, int window, int stride) {
  // Only Max needs a positive window; every other type, including Average, needs exactly -1, so
  // Average with a window of 2 is refused.
  const bool coherent = pool_type == static_cast<int>(PoolType::Max) ? window > 0 : window == -1;
  if (!coherent) {
    throw std::invalid_argument(kIncoherentPooling);
  }
  // A non-Max axis with window -1 therefore passes only with a stride of -1 or below.
  if (window < stride) {
    throw std::invalid_argument(kStrideAboveWindow);
  }
  pooling_fits_8_bits(window, stride);
}

void v2_kernel(int size, int stride, bool stride2_allows_1) {
  // A size of 0 counts as even and is refused here.
  if (size % 2 == 0) {
    throw std::invalid_argument("Kernel size must be odd.");
  }
  if (stride != 1 && stride != 2) {
    throw std::invalid_argument("Kernel stride must be equal to 1 or 2.");
  }
  // Stride 2 accepts size 3, and size 1 only when the flag is set; stride 1 accepts any odd size.
  if (stride == 2 && size != 3 && !(stride2_allows_1 && size == 1)) {
    throw std::invalid_argument(stride2_allows_1 ? "Stride 2 is only supported with kernel size 1 or 3."
                                                 : "Stride 2 is only supported with kernel size 3.");
  }
}

void max_pooling(int window, int stride) {
  if (window <= 0) {
    throw std::invalid_argument(kIncoherentPooling);
  }
  // A stride equal to the window passes.
  if (stride > window) {
    throw std::invalid_argument(kStrideAboveWindow);
  }
}

void v2_pooling(const LayerParams& params) {
  const int pool_type = params.get("pool_type");
  // Only Max checks the window and stride against each other; Average and NoPooling skip this.
  if (pool_type == static_cast<int>(PoolType::Max)) {
    const int size = params.get("pool_size");
    max_pooling(size, params.get("pool_stride"));
  }
  // The geometry holds the window in 8 bits: a wider value would silently
  // turn into another window or a global pooling.
  if (pool_type != static_cast<int>(PoolType::NoPooling) && params.has("pool_size") && params.has("pool_stride")) {
    // This range check applies to Max and Average alike, and only when both keys exist.
    pooling_fits_8_bits(params.get("pool_size"), params.get("pool_stride"));
  }
}

}  // namespace layer_checks
}  // namespace lumeq
