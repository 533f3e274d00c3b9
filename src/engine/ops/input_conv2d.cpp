/*
 * Convolves a uint8 input image with int8 filters given as linearized rows, producing int32
 * outputs laid out as (out_width, out_height, filters). linearize_filters turns a 4-D weight
 * tensor into rows ordered by filter, then kx, ky and c. input_conv2d validates sizes, types and
 * window counts, packs those rows into the gather engine's layout through the PackedWeights slots,
 * and hands the image and its per-channel padding value to gather_conv::convolve.
 */
#include "engine/ops/input_conv2d.h"

#include <limits>
#include <string>

#include "engine/ops/conv_operands.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/kernel_checks.h"
#include "engine/ops/pack_cache.h"

namespace lumeq {
namespace ops {
namespace {

using kernel_checks::refuse;
using kernel_checks::require;

// Number of windows of `kernel` positions stepping by `stride` over `span`.
int64_t window_count(int64_t span, int64_t kernel, int64_t stride) {
  // Example: span 7, kernel 3 and stride 2 give (7 - 3) / 2 + 1 = 3 windows; a span shorter than
  // the kernel gives none.
  return span < kernel ? 0 : (span - kernel) / stride + 1;
}

void require_windows(int64_t expected, uint32_t given, const char* axis) {
  if (expected != given) {
    refuse("input_conv2d", std::string(axis) + " is " + std::to_string(given) + " but the windows give " +
                               std::to_string(expected));
  }
}

}  // namespace

std::shared_ptr<Dense> linearize_filters(const Dense& weights) {
  weights.check_type<int8_t>();
  const auto w = conv_operands::conv_weights(weights, "linearize_filters");
  // Computed in 64 bits so that the check below sees the true product.
  const uint64_t k = uint64_t{w.kx} * w.ky * w.c;
  require(k <= std::numeric_limits<uint32_t>::max(), "linearize_filters",
          "a filter holds more than 2^32 - 1 values");
  std::shared_ptr<Dense> out = Dense::shared(weights.type(), Shape{w.f, static_cast<uint32_t>(k)},
                                             Dense::Layout::RowMajor);
  const int8_t* src = weights.data<int8_t>();
  int8_t* dst = out->data<int8_t>();
  // Row f holds its weights with c varying fastest, then ky, then kx, the order that
  // input_conv2d's packing lambda reads back.
  for (uint32_t f = 0; f < w.f; ++f) {
    for (uint32_t kx = 0; kx < w.kx; ++kx) {
      for (uint32_t ky = 0; ky < w.ky; ++ky) {
        for (uint32_t c = 0; c < w.c; ++c) *dst++ = src[w.offset(kx, ky, c, f)];
      }
    }
  }
  return out;
}

std::shared_ptr<Dense> input_conv2d(const Dense& input, const Dense& padding_value, int stride_x,
                                    int stride_y, int pad_top, int pad_bottom, int pad_left,
                                    int pad_right, uint32_t out_width, uint32_t out_height,
                                    uint32_t kernel_width, uint32_t kernel_height,
                                    const Dense& filters, PackedWeights* packs) {
  const char* name = "input_conv2d";
  // The kernel's own checks first (the result's size, the operand types),
  // then the consistency checks.
  conv_operands::check_result_size(out_width, out_height, [&] {
    detail::check_rank(name, "filters", filters, 2);
    return filters.dimensions()[0];
  });
  filters.check_type<int8_t>();
  input.check_type<uint8_t>();
  padding_value.check_type<uint8_t>();
  const auto in = conv_operands::image_dims(input, name);
  detail::check_rank(name, "filters", filters, 2);
  const uint32_t filter_count = filters.dimensions()[0];
  // The gather writes every element.
  auto out = Dense::shared_for_overwrite(TensorType::int32, Shape{out_width, out_height, filter_count},
                                         Dense::Layout::RowMajor);
  conv_operands::check_geometry(stride_x, stride_y, pad_left, pad_top, out_width, out_height,
                                name);
  // Held as uint32 so that it compares directly with the unsigned sizes; passing this check keeps
  // the values intact through the int32 casts in the geometry below.
  const uint32_t max = std::numeric_limits<int32_t>::max();
  require(kernel_width >= 1 && kernel_height >= 1 && kernel_width <= max && kernel_height <= max &&
              filter_count <= max,
          name, "kernel sizes and filter count must be between 1 and 2^31 - 1");
  // Widened to 64 bits so that a large kernel times the channels cannot wrap and pass by accident.
  require(uint64_t{filters.dimensions()[1]} ==
              uint64_t{kernel_width} * kernel_height * static_cast<uint32_t>(in.channels),
          name, "filters' row length differs from kernel_width x kernel_height x channels");
  // One padding byte is required per input channel.
  detail::check_per_channel(name, "padding_value", padding_value, static_cast<uint32_t>(in.channels));
  // A negative padding after the image shortens the span the windows step
  // over (SameUpper padding of a kernel below the stride on an even image):
  // the windows counted over it, which must be the output size, end within
  // the image.
  require_windows(window_count(int64_t{in.width} + pad_left + pad_right, kernel_width, stride_x),
                  out_width, "out_width");
  // The same rule along y, with the top and bottom padding.
  require_windows(window_count(int64_t{in.height} + pad_top + pad_bottom, kernel_height, stride_y),
                  out_height, "out_height");

  // Only pad_left and pad_top enter the geometry; the far-side padding shows only in the window
  // counts checked above.
  const gather_conv::Geometry g{in.width, in.height, in.channels,
                                static_cast<int32_t>(kernel_width),
                                static_cast<int32_t>(kernel_height),
                                stride_x, stride_y, pad_left, pad_top,
                                static_cast<int32_t>(out_width), static_cast<int32_t>(out_height)};
  const int8_t* rows = filters.data<int8_t>();
  const int64_t k = filters.dimensions()[1];
  const int64_t c_count = in.channels;
  // packed_once receives the slot, the layout key, the source rows and their count; the lambda
  // builds the gather packing from those rows.
  const auto packed = packed_once(
      packs, &PackedWeights::Slots::gather, gather_layout(g, filter_count), rows,
      uint64_t{filter_count} * k, [&] {
        return gather_conv::PackedFilters(
            g, static_cast<int32_t>(filter_count),
            [&](int32_t kx, int32_t ky, int32_t c, int32_t f) {
              // Reads the weight for (kx, ky, c) of filter f from the row layout that
              // linearize_filters produces.
              return rows[f * k + (int64_t{kx} * kernel_height + ky) * c_count + c];
            });
      });
  // No stats or sink are passed, so convolve scans the input itself and writes the whole output.
  gather_conv::convolve(g, input.data<uint8_t>(), padding_value.data<uint8_t>(), *packed,
                        out->data<int32_t>());
  return out;
}

}  // namespace ops
}  // namespace lumeq
