// Conversions of tensor data across the Python boundary. Data is copied, so
// that no numpy array shares memory with a library tensor.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace python {

namespace py = pybind11;

// A new RowMajor Dense of `type` holding a copy of `array` (anything numpy
// can turn into an array of T, cast with numpy's forced casting, C order).
// T is int32_t, float, int8_t, uint8_t, int16_t or uint16_t and `type` one
// of the TensorTypes stored as T. Throws std::invalid_argument "Invalid
// source array." when numpy cannot make the array and when the array has
// fewer than 1 or more than 4 dimensions.
template <typename T>
std::shared_ptr<Dense> array_to_dense(py::handle array, TensorType type);

// The same with the element type chosen by `type`.
std::shared_ptr<Dense> array_to_dense(py::handle array, TensorType type);

// The inputs of one call, taken once: a RowMajor Dense of `type` with the
// values of `array` (same conversions and errors as array_to_dense). The
// caller's memory may change while the call runs (another process sharing
// it, numpy's own copy loops), so what the input check sees must be what the
// kernels compute on: the values are copied, exactly once. When numpy had to
// convert the array, its new array is that copy and the tensor reads it in
// place; `keep` holds it, so the tensor must not outlive the BatchCopy nor
// be kept by the call.
struct BatchCopy {
  py::object keep;
  std::shared_ptr<const Dense> dense;
};
BatchCopy batch_copy(py::handle array, TensorType type);

// A new numpy array holding a copy of the tensor (a sparse one expanded);
// a ColMajor tensor comes out with its axes reversed.
py::array tensor_to_array(std::shared_ptr<const Tensor> tensor);

// The labels of a fit: an integer array read along its first axis, each item
// a 32-bit signed integer. Throws std::invalid_argument "fit method expects
// integers as labels" for a non-integer dtype, and a cast error naming the
// item for an item that is not such an integer.
std::vector<int32_t> labels_to_vector(const py::array& labels);

// The numpy dtype name of the elements of `type` ("int8" for int4, ...).
const char* dtype_name(TensorType type);

// What a label is, in conversion errors.
constexpr const char* kInt32Label = "an integer from -2147483648 to 2147483647";

// True when `type` is one of the library's TensorType values.
bool is_tensor_type(TensorType type);

}  // namespace python
}  // namespace lumeq
