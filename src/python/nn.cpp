// The submodule nn: the CPU kernels of lumeq::ops one at a time, numpy arrays
// in and numpy arrays out. Every array argument is copied into a tensor and
// every result copied out, so no argument is ever changed.
//
// The kernels check their own operands; this file checks what it computes
// itself before a kernel runs: the ranks the window geometry reads and the
// strides and window sizes that reach a kernel as 8-bit values.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "engine/ops/activation.h"
#include "engine/ops/conv2d.h"
#include "engine/ops/conv2d_transpose.h"
#include "engine/ops/dequantize.h"
#include "engine/ops/fifo.h"
#include "engine/ops/input_conv2d.h"
#include "engine/ops/matmul.h"
#include "engine/ops/merge.h"
#include "engine/ops/pooling.h"
#include "engine/ops/recurrent.h"
#include "engine/ops/shift.h"
#include "layers/image_patches.h"
#include "model/layer_enums.h"
#include "python/bindings.h"
#include "python/numpy_conversion.h"

namespace lumeq {
namespace python {
namespace {

// Array arguments: anything numpy can cast to the element type.
template <typename T>
using In = py::array_t<T, py::array::forcecast>;

// Maps each element type the bindings use to its tensor type; with no general definition, any
// other element type fails to build.
template <typename T>
constexpr TensorType tensor_type_of();
template <> constexpr TensorType tensor_type_of<int32_t>() { return TensorType::int32; }
template <> constexpr TensorType tensor_type_of<float>() { return TensorType::float32; }
template <> constexpr TensorType tensor_type_of<int8_t>() { return TensorType::int8; }
template <> constexpr TensorType tensor_type_of<uint8_t>() { return TensorType::uint8; }
template <> constexpr TensorType tensor_type_of<int16_t>() { return TensorType::int16; }
template <> constexpr TensorType tensor_type_of<uint16_t>() { return TensorType::uint16; }

// The tensor type always follows T, so the dtype numpy cast the argument to decides it.
template <typename T>
std::shared_ptr<Dense> dense(const In<T>& array) {
  return array_to_dense<T>(array, tensor_type_of<T>());
}

// Every check in this file throws through here; pybind11 turns std::invalid_argument into Python's
// ValueError, with a message such as "nn.conv2d: inputs must have 3 dimensions, got 2".
[[noreturn]] void refuse(const char* function, const std::string& what) {
  throw std::invalid_argument(std::string("nn.") + function + ": " + what);
}

// Exact rank, for arrays whose every dimension the geometry reads.
void require_rank(const char* function, const char* name, const py::array& array, py::ssize_t rank) {
  if (array.ndim() != rank) {
    refuse(function, std::string(name) + " must have " + std::to_string(rank) + " dimensions, got " +
                         std::to_string(array.ndim()));
  }
}

// At least the given rank, for arrays of which only the leading dimensions are read.
void require_min_rank(const char* function, const char* name, const py::array& array, py::ssize_t rank) {
  if (array.ndim() < rank) {
    refuse(function, std::string(name) + " must have at least " + std::to_string(rank) + " dimensions, got " +
                         std::to_string(array.ndim()));
  }
}

// Dimension i of an array as the int the geometry takes.
int dim(const char* function, const py::array& array, py::ssize_t i) {
  // numpy sizes are py::ssize_t; a dimension past the int limit is refused here instead of
  // wrapping in the cast.
  if (array.shape(i) > std::numeric_limits<int>::max()) {
    refuse(function, "dimension " + std::to_string(i) + " is too large");
  }
  return static_cast<int>(array.shape(i));
}

// Strides and window sizes that the kernels take as signed 8-bit values.
int8_t narrow(const char* function, const char* name, int value) {
  // Both 0 and anything above 127 are refused; a pool_width of 200, for example, would turn
  // negative as int8_t.
  if (value < 1 || value > std::numeric_limits<int8_t>::max()) {
    refuse(function, std::string(name) + " must lie between 1 and 127, got " + std::to_string(value));
  }
  return static_cast<int8_t>(value);
}

// The window geometry over the first two dimensions of an (x, y, channels)
// input, with the strides used checked to fit the kernels' 8-bit strides.
ImagePatches window_geometry(const char* function, const py::array& inputs, int width, int height, int stride_x,
                             int stride_y, Padding padding) {
  // Only dimensions 0 and 1 shape the plane; the channel dimension must exist, but its size is not
  // used here.
  require_rank(function, "inputs", inputs, 3);
  const Shape plane({static_cast<uint32_t>(dim(function, inputs, 0)), static_cast<uint32_t>(dim(function, inputs, 1))});
  ImagePatches g(width, height, stride_x, stride_y, padding, plane);
  // The strides are read back from the built geometry, since those are the values passed on to the
  // kernels; the narrowed results are discarded and only the check matters.
  narrow(function, "the x stride", g.stride_x);
  narrow(function, "the y stride", g.stride_y);
  return g;
}

// The same for a kernel whose size is the first two dimensions of `weights`.
ImagePatches kernel_geometry(const char* function, const py::array& inputs, const py::array& weights, int stride,
                             Padding padding) {
  // Weights dimensions 0 and 1 give the window's width and height; one stride serves both axes.
  require_min_rank(function, "weights", weights, 2);
  return window_geometry(function, inputs, dim(function, weights, 0), dim(function, weights, 1), stride, stride,
                         padding);
}

py::array out(std::shared_ptr<const Dense> tensor) { return tensor_to_array(std::move(tensor)); }

py::array conv2d(const In<int32_t>& inputs, const In<int8_t>& weights, uint8_t stride, Padding padding,
                 int buffer_bits) {
  // Only the left and top padding reach this kernel; the output size comes from the geometry.
  const auto g = kernel_geometry("conv2d", inputs, weights, stride, padding);
  return out(ops::conv2d_v2(*dense(inputs), g.stride_x, g.stride_y, g.pad_left, g.pad_top, g.output_width,
                            g.output_height, *dense(weights), buffer_bits));
}

py::array input_conv2d(const In<uint8_t>& inputs, const In<int8_t>& weights, uint8_t stride, Padding padding,
                       const In<uint8_t>& padding_values, uint32_t /*not used*/) {
  // This kernel also gets all four paddings and the kernel size again as weights dimensions 0 and
  // 1, next to the filters linearized from the weights; its last Python argument is accepted and
  // ignored.
  const auto g = kernel_geometry("input_conv2d", inputs, weights, stride, padding);
  const auto filters = ops::linearize_filters(*dense(weights));
  return out(ops::input_conv2d(*dense(inputs), *dense(padding_values), g.stride_x, g.stride_y, g.pad_top,
                               g.pad_bottom, g.pad_left, g.pad_right, g.output_width, g.output_height,
                               static_cast<uint32_t>(weights.shape(0)), static_cast<uint32_t>(weights.shape(1)),
                               *filters));
}

py::array depthwise_conv2d(const In<int32_t>& inputs, const In<int8_t>& weights, uint8_t stride) {
  // Padding is always Same here; the caller picks only the stride.
  const auto g = kernel_geometry("depthwise_conv2d", inputs, weights, stride, Padding::Same);
  return out(ops::depthwise_conv2d(*dense(inputs), g.stride_x, g.stride_y, g.pad_left, g.pad_top, g.output_width,
                                   g.output_height, *dense(weights)));
}

py::array conv2d_transpose(const In<int32_t>& inputs, const In<int8_t>& weights, uint8_t stride) {
  const char* function = "conv2d_transpose";
  require_min_rank(function, "inputs", inputs, 2);
  require_min_rank(function, "weights", weights, 2);
  // A zero stride is refused; any other uint8_t stride is passed on unchanged.
  if (stride < 1) {
    refuse(function, "the stride must be at least 1");
  }
  // The output grows by the stride on each axis, computed in 64 bits so the uint32_t limit below
  // can be tested: stride 4 on a 16 by 8 input gives 64 by 32.
  const auto out_width = static_cast<uint64_t>(stride) * static_cast<uint64_t>(inputs.shape(0));
  const auto out_height = static_cast<uint64_t>(stride) * static_cast<uint64_t>(inputs.shape(1));
  if (out_width > std::numeric_limits<uint32_t>::max() || out_height > std::numeric_limits<uint32_t>::max()) {
    refuse(function, "the output would be too large");
  }
  // Half of what the kernel exceeds the stride by, rounded down and never negative: a 5-wide
  // kernel with stride 2 gives 1, while 3-wide and 1-wide kernels give 0.
  const int pad_x = std::max(0, dim(function, weights, 0) - stride) / 2;
  const int pad_y = std::max(0, dim(function, weights, 1) - stride) / 2;
  return out(ops::conv2d_transpose(*dense(inputs), *dense(weights), stride, pad_x, pad_y,
                                   static_cast<uint32_t>(out_width), static_cast<uint32_t>(out_height)));
}

py::array max_pooling(const In<int32_t>& inputs, uint8_t pool_width, int8_t pool_height, int8_t stride_x,
                      uint8_t stride_y, Padding padding, int bits) {
  const char* function = "max_pooling";
  // The pool sizes are checked before the geometry, so a negative pool_height or a pool_width
  // above 127 is refused under its own name; the strides are checked inside window_geometry.
  const int8_t width = narrow(function, "the pool width", pool_width);
  const int8_t height = narrow(function, "the pool height", pool_height);
  const auto g = window_geometry(function, inputs, width, height, stride_x, stride_y, padding);
  // The strides were checked to fit, so casting them back to int8_t for the kernel keeps their
  // values.
  return out(ops::max_pooling(dense(inputs), width, height, false, g.output_width, g.output_height,
                              static_cast<int8_t>(g.stride_x), static_cast<int8_t>(g.stride_y), g.pad_top,
                              g.pad_bottom, g.pad_left, g.pad_right, bits));
}

py::array scale_out(const In<int32_t>& inputs, const py::array& scales, const In<int8_t>& shifts, int output_bits,
                    int buffer_bits) {
  std::shared_ptr<Dense> scale_tensor;
  // uint16 scales keep their own width; any other dtype is cast to uint8.
  if (scales.dtype().equal(py::dtype::of<uint16_t>())) {
    scale_tensor = array_to_dense<uint16_t>(scales, TensorType::uint16);
  } else {
    const In<uint8_t> cast(scales);  // numpy's own error when the cast fails
    scale_tensor = dense(cast);
  }
  return out(ops::scale_out(*dense(inputs), *scale_tensor, *dense(shifts), output_bits, buffer_bits));
}

py::array fifo_op(const In<int8_t>& fifo, const In<int8_t>& frame) {
  const auto buffer = dense(fifo);  // the caller's array is left unchanged
  // fifo_op writes into the copy it is handed by pointer, and that copy is returned, so the result
  // holds the updated FIFO.
  ops::fifo_op(buffer.get(), *dense(frame));
  return out(buffer);
}

py::tuple stateful_main_op(const In<int32_t>& inputs, const In<int8_t>& shifts, const In<int32_t>& state_re,
                           const In<int32_t>& state_im, const In<int16_t>& A_re, const In<int16_t>& A_im,
                           int post_op_buffer_bits, int internal_state_bits) {
  const auto re = dense(state_re);
  const auto im = dense(state_im);
  const auto result = ops::update_internal_state(*dense(inputs), *dense(shifts), *re, *im, *dense(A_re),
                                                 *dense(A_im), post_op_buffer_bits, internal_state_bits);
  // The update yields two tensors; they come back to Python as a 2-tuple of arrays, in the order
  // the kernel returns them.
  return py::make_tuple(out(std::get<0>(result)), out(std::get<1>(result)));
}

}  // namespace

void bind_sw_ops(py::module_& m) {
  // Every function below is registered on the nn submodule, not on m itself.
  auto nn = m.def_submodule(
      "nn", "Lumeq Neural Network software internal functions. These are meant for testing, debugging and "
            "validation only.");
  // These lambdas pass their arrays to the kernels in the order Python gives them, except look_up.
  nn.def("lshift", [](const In<int32_t>& inputs, const In<uint8_t>& shifts, int bits) {
    return out(ops::lshift(*dense(inputs), *dense(shifts), bits));
  });
  nn.def("shift", [](const In<int32_t>& inputs, const In<int8_t>& shifts, int bits) {
    return out(ops::shift(*dense(inputs), *dense(shifts), bits));
  });
  nn.def("shift_out", [](const In<int32_t>& inputs, const In<int8_t>& shifts, int bits) {
    return out(ops::shift_out(*dense(inputs), *dense(shifts), bits));
  });
  nn.def("matmul", [](const In<int32_t>& a, const In<int32_t>& b, int buffer_bits, bool flag) {
    return out(ops::matmul(*dense(a), *dense(b), buffer_bits, flag));
  });
  nn.def("add", [](const In<int32_t>& a, const In<int32_t>& b, int bits) {
    return out(ops::add(*dense(a), *dense(b), bits));
  });
  nn.def("concatenate", [](const In<int32_t>& a, const In<int32_t>& b) {
    // The two arrays are joined along their last dimension.
    return out(ops::concatenate_last_dim({dense(a), dense(b)}));
  });
  // Functions that need geometry or range checks are registered by address; the rest are thin
  // lambdas.
  nn.def("scale_out", &scale_out);
  nn.def("conv2d", &conv2d);
  nn.def("input_conv2d", &input_conv2d);
  nn.def("conv2d_transpose", &conv2d_transpose);
  nn.def("dequantize", [](const In<int32_t>& inputs, const In<float>& scales) {
    return out(ops::dequantize(*dense(inputs), *dense(scales)));
  });
  nn.def("depthwise_conv2d", &depthwise_conv2d);
  nn.def("relu_activation", [](const In<int32_t>& inputs, const In<int32_t>& max_values) {
    return out(ops::relu_activation(*dense(inputs), *dense(max_values)));
  });
  nn.def("look_up", [](const In<int32_t>& inputs, const In<int32_t>& table) {
    // Python takes inputs first, but the kernel gets the table first.
    return out(ops::look_up(*dense(table), *dense(inputs)));
  });
  nn.def("global_average_pooling", [](const In<int32_t>& inputs, int bits) {
    return out(ops::global_average_pooling(dense(inputs), bits));
  });
  nn.def("max_pooling", &max_pooling);
  nn.def("fifo_op", &fifo_op);
  nn.def("depth_conv_like_op", [](const In<int32_t>& inputs, const In<int8_t>& weights, int bits) {
    return out(ops::depthwise_like_conv(*dense(inputs), *dense(weights), bits));
  });
  nn.def("stateful_main_op", &stateful_main_op);
  nn.def("subsampling_op", [](const In<int32_t>& inputs, uint8_t step) {
    return out(ops::subsampling(*dense(inputs), step));
  });
  nn.def("wisppostprocessing_op", [](const In<int16_t>& inputs, const In<int16_t>& second_inputs,
                                     const In<uint16_t>& threshold, int buffer_bits, bool int32_output) {
    return out(ops::wisp_post_processing(*dense(inputs), *dense(second_inputs), *dense(threshold), buffer_bits,
                                         int32_output));
  });
}

}  // namespace python
}  // namespace lumeq
