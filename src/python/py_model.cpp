/*
 * Builds PyModel either from copies of given layers or from a model file. Its forward, predict and
 * fit all pass through run_inference, which converts the numpy input, times the library call, and
 * records metrics and power events. copy_layers_into rebuilds the layer graph by layer name,
 * inserting an InputData layer when one is needed and carrying over each layer's learning set-up
 * and variables. The label helpers turn a number, an array or a list into the int32 labels that
 * fit takes, each raising the same TypeError on bad input.
 */
#include "python/py_model.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "model/helpers.h"
#include "model/learning_setup.h"
#include "python/conversion_error.h"
#include "python/model_file.h"
#include "python/numpy_conversion.h"
#include "python/py_hardware_device.h"

namespace lumeq {
namespace python {
namespace {

// Shared by all three label converters so that each raises the same TypeError message.
const char kLabelsNotIntegers[] = "fit method expects integers as labels";

// The InputData layer that feeds `first`: its first input shape (missing
// trailing dimensions taken as 1), bits and signedness.
std::shared_ptr<Layer> input_layer_for(const Layer& first) {
  // at(0) throws if the first layer has no input shape. With a shape of {28, 28}, dim gives width
  // 28, height 28 and channels 1.
  const Shape shape = first.input_dimensions().at(0);
  auto dim = [&shape](size_t i) { return i < shape.size() ? static_cast<int>(shape[i]) : 1; };
  const int bits = first.input_bits();
  // For example, 8-bit input on an IP other than v1 is signed, while 4-bit input, or any input on
  // v1, is unsigned.
  const bool is_signed = first.ip_version() != IpVersion::v1 && bits > 7;
  const auto params = LayerParams::create(LayerType::InputData, {{"input_width", dim(0)},
                                                                  {"input_height", dim(1)},
                                                                  {"input_channels", dim(2)},
                                                                  {"input_bits", bits},
                                                                  {"input_signed", is_signed ? 1 : 0}});
  return Layer::create(params.get(), "InputData");
}

// Only an exact dtype match is accepted. An int32 or float64 array is refused with
// invalid_argument rather than converted.
TensorType input_type_of(const py::array& inputs) {
  static const std::pair<const char*, TensorType> kAccepted[] = {
      {"int8", TensorType::int8}, {"uint8", TensorType::uint8},
      {"int16", TensorType::int16}, {"float32", TensorType::float32}};
  for (const auto& [name, type] : kAccepted) {
    if (inputs.dtype().equal(py::dtype(name))) {
      return type;
    }
  }
  throw std::invalid_argument("Input dtype should be int8, uint8, int16 or float32.");
}

}  // namespace

// Every entry is checked for null before anything is added, so a bad list leaves `model`
// untouched.
void copy_layers_into(Model* model, const std::vector<std::shared_ptr<Layer>>& layers) {
  for (const auto& layer : layers) {
    if (!layer) {
      throw std::runtime_error("Invalid layer received");
    }
  }
  if (layers.empty()) {
    return;
  }
  if (!layers.front()->is_input_layer()) {
    model->add(input_layer_for(*layers.front()));
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& given = *layers[i];
    // The copy takes only the params and the name of the given layer. Its connections are found
    // again by name in `model`, so layers must be listed after their inbound layers and their
    // names must be unique.
    std::shared_ptr<Layer> copy = Layer::create(given.params(), given.get_name());
    std::vector<std::shared_ptr<Layer>> inbounds;
    // The first given layer is added with no explicit inbound layers, whatever its own inbound
    // list holds.
    if (i > 0) {
      for (const auto& inbound : given.inbound_layers()) {
        inbounds.push_back(model->get_layer(inbound->get_name()));
      }
    }
    model->add(copy, inbounds);
    // Learning variables stay on a layer once compiled, also when its model
    // is no longer compiled. Declared before compiling, they are the set-up
    // the copy keeps, as the given layer holds it.
    for (const std::string& name : given.variables().names()) {
      declare_kept_learning_variable(copy.get(), name);
    }
    if (given.can_learn()) {
      compile_keeping_set_up(model, *given.learning());
    }
    // Variable values are set after compiling, so the values in the copy are those of the given
    // layer.
    for (const std::string& name : given.variables().names()) {
      copy->variables().set(name, given.variables().get(name));
    }
  }
}

PyModel::PyModel(const std::vector<std::shared_ptr<Layer>>& layers) : model_(Model::create()) {
  copy_layers_into(model_.get(), layers);
}

// The whole file is read into memory and the model is parsed from that buffer.
PyModel::PyModel(const std::string& filename) {
  const std::vector<char> buffer = load_model_file(filename);
  model_ = Model::from_buffer(buffer.data(), buffer.size());
}

std::shared_ptr<Dense> PyModel::run_inference(const py::array& inputs, const Handler& handler) {
  if (model_->get_layer_count() == 0) {
    throw std::invalid_argument("Cannot perform an inference on a model with no layers");
  }
  const BatchCopy batch = batch_copy(inputs, input_type_of(inputs));
  const std::shared_ptr<const Dense>& tensor = batch.dense;
  // Earlier events are cleared first, so an inference on a board that is not measuring power
  // reports none.
  power_events_.clear();
  // The first dimension of the converted tensor is the number of frames, which is recorded as
  // inference_frames.
  const uint32_t frames = tensor->dimensions()[0];
  const std::shared_ptr<Device> device = model_->device();
  HardwareDevice* hardware = device ? device->hardware() : nullptr;
  uint32_t clock_start = 0;
  if (hardware) {
    hardware->toggle_clock_counter(true);
    clock_start = hardware->read_clock_counter();
  }
  const int64_t start = time_ms();
  std::shared_ptr<Dense> outputs = handler(tensor);
  const int64_t end = time_ms();
  if (hardware) {
    const uint32_t clock_end = hardware->read_clock_counter();
    hardware->toggle_clock_counter(false);
    // The subtraction is unsigned, so it still gives the elapsed count when the counter wraps
    // between reads. For example, a start of 0xFFFFFFF0 and an end of 0x10 give 0x20, which is 32.
    metrics_.set("inference_clk", static_cast<uint32_t>(clock_end - clock_start));
    metrics_.set("program_clk", hardware->read_config_clock_counter());
  }
  metrics_.set("inference_frames", frames);
  metrics_.set("inference_start", start);
  metrics_.set("inference_end", end);
  if (hardware) {
    take_power_events(*hardware, &power_events_);
  }
  return outputs;
}

py::array PyModel::forward(const py::array& inputs, uint32_t batch_size) {
  // forward, predict and fit differ only in the library call passed as the handler. All three
  // share the same conversion and metrics.
  return tensor_to_array(run_inference(inputs, [this, batch_size](std::shared_ptr<const Dense> tensor) {
    return model_->forward(std::move(tensor), batch_size);
  }));
}

py::array PyModel::predict(const py::array& inputs, uint32_t batch_size) {
  return tensor_to_array(run_inference(inputs, [this, batch_size](std::shared_ptr<const Dense> tensor) {
    return model_->predict(std::move(tensor), batch_size);
  }));
}

py::array PyModel::fit(const py::array& inputs, const std::vector<int32_t>& labels, uint32_t batch_size) {
  // Capturing labels by reference is enough here, because run_inference calls the handler before
  // it returns.
  return tensor_to_array(run_inference(inputs, [this, &labels, batch_size](std::shared_ptr<const Dense> tensor) {
    return model_->fit(std::move(tensor), labels, batch_size);
  }));
}

// The range check must run before the cast, because converting an out-of-range or NaN double to
// int32 is undefined. For example, 3.0 gives {3}, while 3.5, NaN and 2147483648.0 raise TypeError.
std::vector<int32_t> label_from_number(double label) {
  // Checked on the value itself: a label is exact only as a 32-bit integer.
  if (!std::isfinite(label) || std::trunc(label) != label || label < std::numeric_limits<int32_t>::min() ||
      label > std::numeric_limits<int32_t>::max()) {
    throw py::type_error(kLabelsNotIntegers);
  }
  return {static_cast<int32_t>(label)};
}

std::vector<int32_t> labels_from_array(const py::array& labels) {
  const py::module_ numpy = py::module_::import("numpy");
  // numpy.integer covers signed and unsigned integers of any width. Float and bool arrays are
  // refused.
  if (!numpy.attr("issubdtype")(labels.dtype(), numpy.attr("integer")).cast<bool>()) {
    throw py::type_error(kLabelsNotIntegers);
  }
  std::vector<int32_t> result;
  // Each element is converted on its own, so a uint64 or int64 value beyond the int32 range still
  // fails.
  for (py::handle item : labels) {
    result.push_back(convert_or_throw<int32_t>(item, "a label", kInt32Label));
  }
  return result;
}

std::vector<int32_t> labels_from_list(const py::list& labels) {
  std::vector<int32_t> result;
  result.reserve(labels.size());
  for (py::handle item : labels) {
    // The integer caster never loads a Python float, even with conversion on. It also fails on an
    // int outside the int32 range.
    py::detail::make_caster<int32_t> label;
    if (!label.load(item, true)) {
      throw py::type_error(kLabelsNotIntegers);
    }
    result.push_back(py::detail::cast_op<int32_t>(label));
  }
  return result;
}

}  // namespace python
}  // namespace lumeq
