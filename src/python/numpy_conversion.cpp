#include "python/numpy_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/helpers.h"
#include "python/conversion_error.h"

namespace lumeq {
namespace python {
namespace {

// The dims of a converted array as a Shape; a dimension that does not fit
// 32 bits is reported like any shape too large for a tensor.
Shape shape_of(const py::array& array) {
  std::vector<uint32_t> dims;
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    const auto dim = static_cast<uint64_t>(array.shape(i));
    if (dim > Shape::kMaxElements) {
      panic("Tensor shape size %lu exceeds maximum shape size (%u)", static_cast<unsigned long>(dim),
            static_cast<unsigned>(Shape::kMaxElements));
    }
    dims.push_back(static_cast<uint32_t>(dim));
  }
  return Shape(dims);
}

}  // namespace

bool is_tensor_type(TensorType type) {
  const auto value = static_cast<int32_t>(type);
  return value >= static_cast<int32_t>(TensorType::int32) && value <= static_cast<int32_t>(TensorType::uint16);
}

const char* dtype_name(TensorType type) {
  if (is_stored_as<int32_t>(type)) return "int32";
  if (is_stored_as<float>(type)) return "float32";
  if (is_stored_as<uint8_t>(type)) return "uint8";
  if (is_stored_as<int8_t>(type)) return "int8";
  if (is_stored_as<int16_t>(type)) return "int16";
  if (is_stored_as<uint16_t>(type)) return "uint16";
  throw std::runtime_error(std::string("Unable to convert a tensor of type ") + Tensor::type_name(type) + "\n");
}

namespace {

// `array` as a C-ordered array of T with 1 to 4 dimensions.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> checked_array(py::handle array) {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  // ensure() clears numpy's error when it cannot make the array.
  auto converted = array ? Array::ensure(array) : Array();
  if (!converted) {
    throw std::invalid_argument("Invalid source array.");
  }
  const auto ndim = converted.ndim();
  if (ndim < 1 || ndim > static_cast<py::ssize_t>(Shape::kMaxDims)) {
    throw std::invalid_argument("Cannot instantiate a Dense with " + std::to_string(ndim) +
                                " dimensions (min 1, max 4).\n");
  }
  return converted;
}

template <typename T>
BatchCopy copy_of(py::handle array, TensorType type) {
  auto converted = checked_array<T>(array);
  const auto* data = reinterpret_cast<const char*>(converted.data());
  const size_t bytes = static_cast<size_t>(converted.nbytes());
  const Shape shape = shape_of(converted);
  // A new array that owns its memory was made by numpy for this call alone.
  // Anything else (the caller's array, a view of it or of a foreign buffer)
  // is copied; so is a new array that numpy left unaligned.
  const bool made_here = !converted.is(array) && converted.owndata();
  if (!made_here || reinterpret_cast<uintptr_t>(data) % alignof(T) != 0) {
    return {py::none(), Dense::copy(data, bytes, type, shape, Dense::Layout::RowMajor)};
  }
  std::shared_ptr<const Dense> dense = Dense::create_view(data, type, shape, Dense::Layout::RowMajor);
  return {std::move(converted), std::move(dense)};
}

}  // namespace

template <typename T>
std::shared_ptr<Dense> array_to_dense(py::handle array, TensorType type) {
  auto converted = checked_array<T>(array);
  const Shape shape = shape_of(converted);
  return Dense::copy(reinterpret_cast<const char*>(converted.data()), static_cast<size_t>(converted.nbytes()),
                     type, shape, Dense::Layout::RowMajor);
}

template std::shared_ptr<Dense> array_to_dense<int32_t>(py::handle, TensorType);
template std::shared_ptr<Dense> array_to_dense<float>(py::handle, TensorType);
template std::shared_ptr<Dense> array_to_dense<int8_t>(py::handle, TensorType);
template std::shared_ptr<Dense> array_to_dense<uint8_t>(py::handle, TensorType);
template std::shared_ptr<Dense> array_to_dense<int16_t>(py::handle, TensorType);
template std::shared_ptr<Dense> array_to_dense<uint16_t>(py::handle, TensorType);

namespace {

// `convert(T{})` with T the element type `type` is stored as.
template <class Convert>
auto by_element_type(TensorType type, Convert convert) {
  if (is_stored_as<int32_t>(type)) return convert(int32_t{});
  if (is_stored_as<float>(type)) return convert(float{});
  if (is_stored_as<uint8_t>(type)) return convert(uint8_t{});
  if (is_stored_as<int8_t>(type)) return convert(int8_t{});
  if (is_stored_as<int16_t>(type)) return convert(int16_t{});
  if (is_stored_as<uint16_t>(type)) return convert(uint16_t{});
  panic("Unsupported Tensor type");
}

}  // namespace

std::shared_ptr<Dense> array_to_dense(py::handle array, TensorType type) {
  return by_element_type(type, [&](auto t) { return array_to_dense<decltype(t)>(array, type); });
}

BatchCopy batch_copy(py::handle array, TensorType type) {
  return by_element_type(type, [&](auto t) { return copy_of<decltype(t)>(array, type); });
}

py::array tensor_to_array(std::shared_ptr<const Tensor> tensor) {
  if (!tensor) {
    throw std::invalid_argument("Unable to convert a null tensor");
  }
  const TensorType type = tensor->type();
  const py::dtype dtype(dtype_name(type));  // refuses types the library does not have
  const auto dense = Tensor::ensure_dense(tensor);
  if (!dense) {
    throw std::runtime_error(std::string("Unable to convert a tensor of type ") + Tensor::type_name(type) + "\n");
  }
  const Shape dims = dense->dimensions();
  const auto& strides = dense->strides();
  const size_t item = bytes_per_element(type);
  const size_t n = dims.size();
  const bool col_major = dense->layout() == Dense::Layout::ColMajor;
  if (strides.size() != n || dense->buffer()->size() < dense->size() * item) {
    panic("Inconsistent tensor storage");
  }
  std::vector<py::ssize_t> shape(n);
  std::vector<py::ssize_t> byte_strides(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t k = col_major ? n - 1 - i : i;
    shape[i] = static_cast<py::ssize_t>(dims[k]);
    byte_strides[i] = static_cast<py::ssize_t>(strides[k] * item);
  }
  // Without a base object numpy copies the data into memory of its own.
  return py::array(dtype, shape, byte_strides, dense->buffer()->data());
}

std::vector<int32_t> labels_to_vector(const py::array& labels) {
  static const char* const integer_dtypes[] = {"int8",  "uint8",  "int16", "uint16",
                                               "int32", "uint32", "int64", "uint64"};
  bool integer = false;
  for (const char* name : integer_dtypes) {
    integer = integer || labels.dtype().equal(py::dtype(name));
  }
  if (!integer) {
    throw std::invalid_argument("fit method expects integers as labels");
  }
  std::vector<int32_t> values;
  for (auto item : labels) {
    values.push_back(convert_or_throw<int32_t>(item, "a label", kInt32Label));
  }
  return values;
}

}  // namespace python
}  // namespace lumeq
