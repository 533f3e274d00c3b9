// The variable sets shared by the layer classes and the checks run when a
// variable is set.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "model/layer_impl.h"

namespace lumeq {
namespace {

constexpr float kMinActStep = 0.0625f;  // 1/16

struct WeightRange {
  int min;
  int max;
};

// For int4 on v1 the range is symmetric, -7 to 7; any type not listed here, such as a float type,
// is refused.
WeightRange weight_range(TensorType type, IpVersion ip) {
  switch (type) {
    case TensorType::int8: return {-128, 127};
    case TensorType::int4: return {ip == IpVersion::v1 ? -7 : -8, 7};
    case TensorType::int2: return {-1, 1};
    case TensorType::bit: return {0, 1};
    default:
      throw std::invalid_argument(std::string("Unsupported tensor type for weights: ") + Tensor::type_name(type));
  }
}

// Weights are one byte per element; `type` gives the range they must hold.
void check_weight_bytes(TensorType type, const Dense& values, IpVersion ip) {
  const WeightRange range = weight_range(type, ip);
  // The stored type's range is resolved first, so an unsupported stored type throws before the
  // value's own type is looked at.
  if (bytes_per_element(values.type()) != 1) {
    throw std::invalid_argument(std::string("Unsupported tensor type for weights: ") +
                                Tensor::type_name(values.type()));
  }
  // Each byte is read as signed: a uint8 value of 200 reads as -56 and so fails a bit or int2
  // range on its minimum.
  const auto* data = reinterpret_cast<const int8_t*>(values.buffer()->data());
  const size_t count = values.buffer()->size();
  for (size_t i = 0; i < count; ++i) {
    const int value = data[i];
    if (value > range.max) {
      throw std::invalid_argument("Invalid value " + std::to_string(value) + ". Maximum authorized value is " +
                                  std::to_string(range.max));
    }
    if (value < range.min) {
      throw std::invalid_argument("Invalid value " + std::to_string(value) + ". Minimum authorized value is " +
                                  std::to_string(range.min));
    }
  }
}

void check_act_steps(const Dense& steps) {
  // The elements are read as float.
  const float* data = steps.data<float>();
  for (uint64_t i = 0; i < steps.size(); ++i) {
    if (data[i] < kMinActStep) {  // NaN passes
      throw std::invalid_argument("Unsupported act_step, it should be equal or greater than 1/16.");
    }
  }
}

template <typename T>
void fill(Dense& tensor, T value) {
  T* data = tensor.data<T>();
  for (uint64_t i = 0; i < tensor.size(); ++i) {
    data[i] = value;
  }
}

}  // namespace

// Here the tensor's own type sets the range, unlike check_variable_value, which uses the stored
// variable's type.
void check_weights_range(const Dense& weights, IpVersion ip) { check_weight_bytes(weights.type(), weights, ip); }

std::shared_ptr<Dense> get_threshold_t16_from_act_steps(const Dense& act_steps) {
  const float* steps = act_steps.data<float>();
  std::shared_ptr<Dense> result = Dense::create(TensorType::int32, act_steps.dimensions(), Dense::Layout::RowMajor);
  int32_t* thresholds = result->data<int32_t>();
  for (uint64_t i = 0; i < act_steps.size(); ++i) {
    // Worked through: a step of 1.3 scales to 20.8 and floors to 20, and 0.0625 gives exactly 1.
    // The product is taken in double so that it can be compared with the int32 limits before the
    // cast.
    const double scaled = std::floor(static_cast<double>(steps[i]) * 16.0);
    if (std::isnan(scaled)) {
      thresholds[i] = 0;
    } else if (scaled <= std::numeric_limits<int32_t>::min()) {
      thresholds[i] = std::numeric_limits<int32_t>::min();
    } else if (scaled >= std::numeric_limits<int32_t>::max()) {
      thresholds[i] = std::numeric_limits<int32_t>::max();
    } else {
      thresholds[i] = static_cast<int32_t>(scaled);
    }
  }
  return result;
}

void LayerImpl::check_variable_value(const std::string& name, const Dense& value) {
  // The layer is marked modified before the checks run, so a refused value still leaves it
  // flagged.
  modified_ = true;
  if (name == "weights" || name == "weights_pw") {
    // The stored variable's type decides the range: values of another one-byte
    // type are stored byte for byte.
    check_weight_bytes(variables_.get(name)->type(), value, ip_version());
  } else if (name == "act_step") {
    check_act_steps(value);
  }
}

void LayerImpl::on_variables_change(const std::string&, std::shared_ptr<Dense>) { modified_ = true; }

std::shared_ptr<Dense> LayerImpl::add_variable(const std::string& name, TensorType type, const Shape& shape,
                                               Dense::Layout layout) {
  return variables_.add_variable(name, type, shape, layout);
}

void LayerImpl::add_shift_var(unsigned n, std::string name) { add_variable(name, TensorType::uint8, Shape{n}); }

void LayerImpl::add_bias_variables(unsigned n, std::string name) {
  add_variable(name, TensorType::int8, Shape{n});
  add_variable(name + "_shift", TensorType::uint8, Shape{n});
}

void LayerImpl::add_scale_out_variables(unsigned n, std::string prefix) {
  // The scales start at 1; the shift is left as add_variable created it.
  fill<uint8_t>(*add_variable(prefix + "_scales", TensorType::uint8, Shape{n}), 1);
  add_variable(prefix + "_shift", TensorType::int8, Shape{n});
}

void LayerImpl::add_activation_variables(unsigned n) {
  // On v1 the activation variables are a threshold and a per-unit step of 1.0, whatever the
  // activation parameter says; later versions read param("activation"), which must then exist.
  if (ip_version() == IpVersion::v1) {
    add_variable("threshold", TensorType::int32, Shape{n});
    fill<float>(*add_variable("act_step", TensorType::float32, Shape{n}), 1.0f);
    return;
  }
  switch (static_cast<ActivationType>(param("activation"))) {
    case ActivationType::ReLU:
      // ReLU bound defaults for every unit: 127, with shift 31.
      fill<uint8_t>(*add_variable("max_value", TensorType::uint8, Shape{n}), 127);
      fill<uint8_t>(*add_variable("max_value_shift", TensorType::uint8, Shape{n}), 31);
      break;
    case ActivationType::LUT: {
      add_scale_out_variables(n, "activation");
      auto lut = add_variable("lut_values", TensorType::int32, Shape{2048});
      int32_t* values = lut->data<int32_t>();
      // The table holds i - 1024 at index i, so it runs from -1024 at index 0 to 1023 at index
      // 2047.
      for (int32_t i = 0; i < 2048; ++i) {
        values[i] = i - 1024;
      }
      break;
    }
    // Other activation types declare no variables.
    default: break;
  }
}

}  // namespace lumeq
