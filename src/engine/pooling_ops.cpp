/*
 * Builds the pooling steps of a layer's chain as closures appended to an operation list. It also
 * works out in advance the max-pooling geometry that the fused walk can use. The max-pooling
 * closure copies the calculated parameters when it is built but rereads the window on every call.
 * max_pooling_geometry reads the window through the same pooling_window, so both see the same
 * window. The first-generation entry picks max or global average pooling from pool_type, at 20
 * bits.
 */
#include "engine/pooling_ops.h"

#include <cstdint>
#include <limits>

#include "engine/op_inputs.h"
#include "engine/ops/pooling.h"
#include "model/layer_enums.h"

namespace lumeq {
namespace sw {
namespace {

// Working width of the first-generation pooling.
constexpr int kPoolingV1Bits = 20;

// Window sides kept at the 8-bit width the geometry holds them at.
struct Window {
  int8_t width;
  int8_t height;
};

// Narrowed to 8 bits as the geometry holds them: a window above 127 turns
// negative, and the kernel refuses it.
Window pooling_window(const LayerParams& params) {
  // When pool_size is present it gives a square window, and pooling_width and pooling_height are
  // not read.
  if (params.has("pool_size")) {
    // The narrowing wraps: a pool_size of 200 becomes -56, which the range check in
    // max_pooling_geometry rejects.
    const auto size = static_cast<int8_t>(params.get("pool_size"));
    return {size, size};
  }
  return {static_cast<int8_t>(params.get("pooling_width")), static_cast<int8_t>(params.get("pooling_height"))};
}

// Whether the windows along an axis read none of the pixels that a negative
// padding after the image leaves out of the padded grid (the geometry's
// pads always do): the fused walk clips windows to the image only.
bool windows_end_in_grid(int64_t outputs, int64_t stride, int64_t window, int64_t pad_before, int64_t size,
                         int64_t pad_after) {
  // A window starts at o * stride - pad_before, so the last one ends at (outputs - 1) * stride +
  // window - pad_before. With size 8, pad_after -1, 3 outputs, stride 2 and window 2, it ends at
  // 6, inside the 7-pixel grid.
  return pad_after >= 0 || (outputs - 1) * stride + window - pad_before <= size + pad_after;
}

}  // namespace

std::optional<ops::MaxPoolGeometry> max_pooling_geometry(const Layer& layer, const PoolingCalculatedParams& pool,
                                                         uint32_t width, uint32_t height) {
  const Window window = pooling_window(*layer.params());
  const int32_t most = std::numeric_limits<int32_t>::max();
  // Sizes beyond the int32 range are refused before they are narrowed into the geometry's int32
  // fields.
  if (width > uint32_t(most) || height > uint32_t(most) || pool.output_width > uint32_t(most) ||
      pool.output_height > uint32_t(most)) {
    return std::nullopt;
  }
  ops::MaxPoolGeometry g{};
  // A global pooling takes the whole image as one window and ignores the layer's window
  // parameters.
  g.window_x = pool.is_global ? static_cast<int32_t>(width) : window.width;
  g.window_y = pool.is_global ? static_cast<int32_t>(height) : window.height;
  g.stride_x = pool.stride_x;
  g.stride_y = pool.stride_y;
  g.pad_left = pool.pad_left;
  g.pad_top = pool.pad_top;
  g.in_width = static_cast<int32_t>(width);
  g.in_height = static_cast<int32_t>(height);
  g.out_width = static_cast<int32_t>(pool.output_width);
  g.out_height = static_cast<int32_t>(pool.output_height);
  // A window, stride or size below 1, or a negative leading pad, yields nothing instead of a
  // geometry.
  const bool in_range = g.window_x >= 1 && g.window_y >= 1 && g.stride_x >= 1 && g.stride_y >= 1 &&
                        g.pad_left >= 0 && g.pad_top >= 0 && g.in_width >= 1 && g.in_height >= 1 &&
                        g.out_width >= 1 && g.out_height >= 1;
  if (!in_range ||
      !windows_end_in_grid(g.out_width, g.stride_x, g.window_x, g.pad_left, g.in_width, pool.pad_right) ||
      !windows_end_in_grid(g.out_height, g.stride_y, g.window_y, g.pad_top, g.in_height, pool.pad_bottom)) {
    return std::nullopt;
  }
  return g;
}

void set_max_pooling_op(std::vector<Operation>* ops, const PoolingCalculatedParams& pool, int bits) {
  // pool and bits are copied into the closure; only the window is reread from the layer on each
  // call.
  ops->push_back([pool, bits](const std::vector<std::shared_ptr<const Dense>>& inputs,
                              const Layer& layer) -> std::shared_ptr<const Dense> {
    const Window window = pooling_window(*layer.params());
    return ops::max_pooling(input_slot(inputs, 0, layer), window.width, window.height, pool.is_global,
                            pool.output_width, pool.output_height, pool.stride_x, pool.stride_y, pool.pad_top,
                            pool.pad_bottom, pool.pad_left, pool.pad_right, bits);
  });
}

void set_global_average_pooling_op(std::vector<Operation>* ops, int bits) {
  ops->push_back([bits](const std::vector<std::shared_ptr<const Dense>>& inputs,
                        const Layer& layer) -> std::shared_ptr<const Dense> {
    return ops::global_average_pooling(input_slot(inputs, 0, layer), bits);
  });
}

void set_pooling_op_v1(const Layer& layer, std::vector<Operation>* ops, const PoolingCalculatedParams& pool) {
  switch (pooling_kind(layer.params()->get("pool_type"))) {
    case PoolType::Average: set_global_average_pooling_op(ops, kPoolingV1Bits); break;
    case PoolType::Max: set_max_pooling_op(ops, pool, kPoolingV1Bits); break;
    // Pool types other than Average and Max append no step.
    default: break;
  }
}

}  // namespace sw
}  // namespace lumeq
