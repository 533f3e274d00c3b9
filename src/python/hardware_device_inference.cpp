// fit, forward and predict of HardwareDevice: samples run straight on the
// program loaded on the board, with the inference metrics and the power
// events of the run recorded on the Python device.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/helpers.h"
#include "python/casters.h"
#include "python/numpy_conversion.h"
#include "python/py_hardware_device.h"
#include "python/py_model.h"

namespace lumeq {
namespace python {

namespace {

using Inputs = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
using Run = std::function<HardwareDevice::Outputs(HardwareDevice&, const HardwareDevice::Inputs&)>;

// The message each fit_labels overload raises, as std::invalid_argument, for labels that are not
// integers.
constexpr const char* kLabelsNotIntegers = "fit method expects integers as labels";

struct OutputFormat {
  const char* dtype;
  size_t bytes;
};

// Gives the NumPy dtype and bytes per element for an output type; uint4, uint2 and bit outputs are
// copied as one uint8 byte per element, and any other type throws.
OutputFormat output_format(TensorType type) {
  switch (type) {
    case TensorType::int32:
      return {"int32", 4};
    case TensorType::float32:
      return {"float32", 4};
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:
      return {"uint8", 1};
    case TensorType::int8:
      return {"int8", 1};
    default:
      throw std::runtime_error("Unexpected output type.");
  }
}

// One array (outputs, d0, ..., dk) holding the outputs one after the other,
// whatever the number of dimensions of the first one.
py::array outputs_to_array(const HardwareDevice::Outputs& outputs) {
  // A run with no outputs gives an empty float64 array of shape (0,).
  if (outputs.empty()) {
    return py::array(py::dtype("float64"), std::vector<py::ssize_t>{0});
  }
  const Shape dims = outputs[0]->dimensions();
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(outputs.size())};
  size_t sample_elements = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    shape.push_back(dims[i]);
    sample_elements *= dims[i];
  }
  // Three outputs of shape (10,) give shape (3, 10) with sample_elements 10; a dimensionless or
  // zero-sized first output is refused.
  if (dims.size() == 0 || sample_elements == 0) {
    throw std::runtime_error("Cannot have a shape with a dimension set to 0");
  }
  std::vector<std::shared_ptr<const Dense>> dense;
  for (const auto& output : outputs) {
    // The no-op deleter leaves ownership with `outputs`, which outlives `dense`.
    dense.push_back(Tensor::ensure_dense(std::shared_ptr<const Tensor>(output.get(), [](const Tensor*) {})));
  }
  const TensorType type = dense[0]->type();
  const OutputFormat format = output_format(type);
  // Ten int32 elements make sample_bytes 40, and output i is copied to byte offset i * 40.
  const size_t sample_bytes = sample_elements * format.bytes;
  py::array array(py::dtype(format.dtype), shape);
  auto* target = static_cast<char*>(array.mutable_data());
  for (size_t i = 0; i < dense.size(); ++i) {
    // Every output of a run has the first one's shape and type; anything
    // else would be read past its end.
    if (dense[i]->type() != type || dense[i]->buffer()->size() < sample_bytes) {
      throw std::runtime_error("Unexpected output type.");
    }
    std::memcpy(target + i * sample_bytes, dense[i]->buffer()->data(), sample_bytes);
  }
  return array;
}

py::array run(PyHardwareDevice& self, const Inputs& inputs, const Run& call) {
  // Inputs arrive as C-ordered uint8, NumPy having cast other dtypes on the way in.
  const std::shared_ptr<Dense> tensor = array_to_dense<uint8_t>(inputs, TensorType::uint8);
  const Shape dims = tensor->dimensions();
  // The first dimension counts samples, for both 2-D and 4-D input.
  if (dims.size() != 2 && dims.size() != 4) {
    throw std::runtime_error("Input dimensions are not correct (Should be 4 or 2).");
  }
  const size_t count = dims[0];
  HardwareDevice::Inputs samples;
  for (auto& sample : Dense::split(*tensor)) {
    samples.push_back(std::move(sample));
  }
  HardwareDevice& device = *self.hardware();
  // The batch size is set to the sample count before the clock counter starts, so the setup is not
  // part of the measured clocks.
  device.set_batch_size(count, true);
  device.toggle_clock_counter(true);
  const uint32_t clock_start = device.read_clock_counter();
  const int64_t start = time_ms();
  const HardwareDevice::Outputs outputs = call(device, samples);
  const int64_t end = time_ms();
  const uint32_t clock_end = device.read_clock_counter();
  device.toggle_clock_counter(false);

  PyMetrics& metrics = self.metrics();
  metrics.set("inference_frames", static_cast<int64_t>(count));
  // Unsigned subtraction wraps, so a counter that rolls over still gives the difference: start
  // 0xFFFFFFF0 and end 0x10 give 0x20.
  metrics.set("inference_clk", static_cast<uint32_t>(clock_end - clock_start));
  metrics.set("inference_start", start);
  metrics.set("inference_end", end);
  // Moves the run's power events from the board into the Python device's list.
  take_power_events(device, &self.power_events());
  return outputs_to_array(outputs);
}

py::array fit(PyHardwareDevice& self, const Inputs& inputs, const std::vector<int>& labels) {
  return run(self, inputs, [&labels](HardwareDevice& device, const HardwareDevice::Inputs& samples) {
    // Zero or one label is passed to the device as is; more must match the sample count.
    if (labels.size() > 1 && labels.size() != samples.size()) {
      throw std::runtime_error("Number of labels should be the same as number of inputs.");
    }
    return device.fit(samples, labels);
  });
}

// Checked on the value given, as Model.fit does: narrowed to float first,
// 16777217.5 or 3.0000001 would pass as integers.
std::vector<int> fit_labels(double label) {
  try {
    // pybind11 turns std::invalid_argument into a Python ValueError.
    return label_from_number(label);
  } catch (const py::type_error&) {
    throw std::invalid_argument(kLabelsNotIntegers);
  }
}

std::vector<int> fit_labels(const py::array& labels) {
  try {
    // A cast failure while reading the array becomes the same ValueError as the other forms.
    return labels_to_vector(labels);
  } catch (const py::cast_error&) {
    throw std::invalid_argument(kLabelsNotIntegers);
  }
}

std::vector<int> fit_labels(const py::list& labels) {
  try {
    // A list element that is not an integer becomes the same ValueError.
    return python::labels_from_list(labels);
  } catch (const py::type_error&) {
    throw std::invalid_argument(kLabelsNotIntegers);
  }
}

// forward or predict: `call` runs the samples on the device.
void def_run(py::class_<PyHardwareDevice, Device, std::shared_ptr<PyHardwareDevice>>& cls, const char* name,
             HardwareDevice::Outputs (HardwareDevice::*call)(const HardwareDevice::Inputs&), const char* doc) {
  // `call` is a member pointer, so forward and predict share this binding and run.
  cls.def(
      name,
      [call](PyHardwareDevice& self, const Inputs& inputs) {
        return run(self, inputs, [call](HardwareDevice& device, const HardwareDevice::Inputs& samples) {
          return (device.*call)(samples);
        });
      },
      doc);
}

const char* const kFitDoc = "Learn from inputs on a programmed device.";

}  // namespace

void bind_hardware_device_inference(py::class_<PyHardwareDevice, Device, std::shared_ptr<PyHardwareDevice>>& cls) {
  cls.def(
      "fit",
      [](PyHardwareDevice& self, const Inputs& inputs, double labels) {
        // pybind11 tries overloads in registration order: a single number first, then an
        // array-like, then a list.
        return fit(self, inputs, fit_labels(labels));
      },
      kFitDoc, py::arg("inputs"), py::arg("input_labels"));
  cls.def(
      "fit",
      [](PyHardwareDevice& self, const Inputs& inputs, const ArrayLike& labels) {
        return fit(self, inputs, fit_labels(labels.array));
      },
      kFitDoc, py::arg("inputs"), py::arg("input_labels"));
  // The empty-list default lets fit be called with inputs alone.
  cls.def(
      "fit",
      [](PyHardwareDevice& self, const Inputs& inputs, const py::list& labels) {
        return fit(self, inputs, fit_labels(labels));
      },
      kFitDoc, py::arg("inputs"), py::arg("input_labels") = py::list());
  // forward returns the device outputs in the dtype of their tensor type.
  def_run(cls, "forward", &HardwareDevice::forward,
          "Processes inputs on a programmed device.\n\n"
          ":param inputs: a numpy.ndarray whose shape matches the current program\n"
          ":return: a numpy.ndarray with the outputs of the device");
  // predict runs through the same path as forward, only the device member called differs.
  def_run(cls, "predict", &HardwareDevice::predict,
          "Processes inputs on a programmed device, returns a float array.\n\n"
          ":param inputs: a numpy.ndarray whose shape matches the current program\n"
          ":return: a numpy.ndarray with the float outputs of the device");
}

}  // namespace python
}  // namespace lumeq
