#include "engine/ops/conv2d.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/ops/conv_operands.h"
#include "engine/ops/event_conv.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/int_math.h"
#include "engine/ops/kernel_checks.h"
#include "engine/ops/pack_cache.h"
#include "engine/ops/pair_conv.h"
#include "engine/ops/scratch.h"

namespace lumeq {
namespace ops {
namespace {

using conv_operands::InputDims;
using conv_operands::WeightView;
using kernel_checks::require;

// The kernels write every output element (zero_fill covers the paths that
// write none or accumulate), so the result skips the allocator's zero fill.
std::shared_ptr<Dense> make_output(uint32_t width, uint32_t height, uint32_t channels) {
  return Dense::shared_for_overwrite(TensorType::int32, Shape{width, height, channels},
                                     Dense::Layout::RowMajor);
}

std::shared_ptr<Dense> zero_fill(std::shared_ptr<Dense> out) {
  std::memset(out->data<int32_t>(), 0, out->size() * sizeof(int32_t));
  return out;
}

// Where a kernel's accumulators go: a new int32 result; or, with a
// post-processing, one column at a time through it into a result of its
// type, or, for the paths that make the whole int32 result at once, that
// result first, post-processed in one pass at the end. With a pooling, the
// columns are pooled as they come and the post-processing runs on the
// pooled maxima at the end.
class Output final : public pair_conv::ColumnSink {
 public:
  Output(uint32_t width, uint32_t height, uint32_t channels, const PostProcess* post)
      : post_(post),
        pool_(post != nullptr && post->takes(channels, width, height) ? post->pool : nullptr),
        width_(width),
        height_(height),
        channels_(channels),
        column_(uint64_t{height} * channels),
        result_(post != nullptr ? Dense::shared_for_overwrite(post->type, result_shape(width, height, channels),
                                                              Dense::Layout::RowMajor)
                                : make_output(width, height, channels)) {
    if (pool_ != nullptr) {
      maxima_.emplace(result_->size());
      std::fill(maxima_->begin(), maxima_->end(), std::numeric_limits<int32_t>::min());
    }
    const EpiloguePlan::FoldTables* tables = post != nullptr ? post->plan->fold_tables() : nullptr;
    if (tables != nullptr && pool_ == nullptr) {
      fold_.emplace(pair_conv::Fold{tables->lo.data(), tables->hi.data(), tables->add.data(), tables->shift.data(),
                                    result_->buffer()->data(), static_cast<int>(bytes_per_element(post->type))});
    }
  }

  // The whole int32 result, every element to be written.
  int32_t* whole() {
    if (post_ == nullptr) return result_->data<int32_t>();
    if (!accumulators_) accumulators_ = make_output(width_, height_, channels_);
    return accumulators_->data<int32_t>();
  }
  // Where a kernel that hands its columns to sink() writes.
  int32_t* columns() {
    if (post_ == nullptr) return result_->data<int32_t>();
    column_buffer_.emplace(column_);
    return column_buffer_->data();
  }
  const pair_conv::ColumnSink* sink() const { return post_ != nullptr ? this : nullptr; }
  // The sink's post-processing folded, for the kernels that apply it in
  // their registers; null where it does not fold.
  const pair_conv::Fold* fold() const { return fold_ ? &*fold_ : nullptr; }
  void take(int32_t ox, const int32_t* column) const override {
    if (pool_ != nullptr) {
      max_pool_column(*pool_, channels_, ox, column, maxima_->data());
    } else {
      post_->plan->apply(column, column_, *result_, static_cast<uint64_t>(ox) * column_);
    }
  }
  std::shared_ptr<Dense> finish() {
    if (accumulators_ && pool_ != nullptr) {
      const int32_t* whole = accumulators_->data<int32_t>();
      for (uint32_t ox = 0; ox < width_; ++ox) take(static_cast<int32_t>(ox), whole + ox * column_);
    } else if (accumulators_) {
      post_->plan->apply(*accumulators_, *result_);
    }
    if (pool_ != nullptr) post_->plan->apply(maxima_->data(), maxima_->size(), *result_, 0);
    return result_;
  }

 private:
  Shape result_shape(uint32_t width, uint32_t height, uint32_t channels) const {
    return pool_ != nullptr ? Shape{static_cast<uint32_t>(pool_->out_width), static_cast<uint32_t>(pool_->out_height),
                                    channels}
                            : Shape{width, height, channels};
  }

  const PostProcess* post_;
  const MaxPoolGeometry* pool_;  // null: no pooling, or a post-processing this output refuses
  uint32_t width_, height_, channels_;
  uint64_t column_;
  std::shared_ptr<Dense> result_;
  std::shared_ptr<Dense> accumulators_;
  std::optional<Scratch<int32_t>> column_buffer_;  // the thread's: it stays in the cache
  std::optional<Scratch<int32_t>> maxima_;          // the pooled sums, with a pooling
  std::optional<pair_conv::Fold> fold_;
};

void require_small(const WeightView& w, const char* kernel) {
  const uint32_t max = std::numeric_limits<int32_t>::max();
  require(w.kx <= max && w.ky <= max && w.c <= max && w.f <= max, kernel,
          "weight dimensions must be below 2^31");
}

// Whether every byte is zero. Layer outputs after a ReLU often start with
// long stretches of zeros, so a byte-by-byte search for the first non-zero
// value reads far: the bytes are ORed a block at a time instead, in a loop
// the compiler vectorises, and the search stops at the first block that
// holds a non-zero byte.
LUMEQ_WIDE_VECTOR_CLONES bool all_zero(const uint8_t* data, uint64_t count) {
  constexpr uint64_t kBlock = 256;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint8_t any = 0;
    for (uint64_t j = 0; j < kBlock; ++j) any |= data[i + j];
    if (any != 0) return false;
  }
  uint8_t any = 0;
  for (; i < count; ++i) any |= data[i];
  return any == 0;
}

gather_conv::Geometry geometry(const InputDims& in, const WeightView& w, int stride_x,
                               int stride_y, int pad_x, int pad_y, uint32_t out_width,
                               uint32_t out_height) {
  return {in.width,  in.height, in.channels,
          static_cast<int32_t>(w.kx), static_cast<int32_t>(w.ky),
          stride_x, stride_y, pad_x, pad_y,
          static_cast<int32_t>(out_width), static_cast<int32_t>(out_height)};
}

// What fixes how the weights are read: the geometry and the weights' view.
std::vector<int64_t> layout_of(const gather_conv::Geometry& g, const WeightView& w) {
  std::vector<int64_t> layout = gather_layout(g, w.f);
  layout.insert(layout.end(), {w.kx, w.ky, w.c, w.skx, w.sky, w.sc, w.sf});
  return layout;
}

// The event-driven kernel applies the stored weights rotated by 180 degrees.
std::shared_ptr<const gather_conv::PackedFilters> rotated_filters(const gather_conv::Geometry& g,
                                                                  const WeightView& w,
                                                                  const Dense& weights,
                                                                  PackedWeights* packs) {
  const int8_t* values = weights.data<int8_t>();
  return packed_once(packs, &PackedWeights::Slots::gather, layout_of(g, w), values, weights.size(),
                     [&] {
                       return gather_conv::PackedFilters(
                           g, static_cast<int32_t>(w.f),
                           [&](int32_t kx, int32_t ky, int32_t c, int32_t f) {
                             return values[w.offset(w.kx - 1 - kx, w.ky - 1 - ky, c, f)];
                           });
                     });
}

// The stored weights by window offset, [kx][ky][c][f] = weights at
// (Kx-1-kx, Ky-1-ky, c, f), as Out values.
template <class Out>
std::vector<Out> rotated_weights(const WeightView& w, const int8_t* weights) {
  std::vector<Out> out(size_t{w.kx} * w.ky * w.c * w.f);
  Out* dst = out.data();
  for (uint32_t kx = 0; kx < w.kx; ++kx)
    for (uint32_t ky = 0; ky < w.ky; ++ky)
      for (uint32_t c = 0; c < w.c; ++c)
        for (uint32_t f = 0; f < w.f; ++f)
          *dst++ = weights[w.offset(w.kx - 1 - kx, w.ky - 1 - ky, c, f)];
  return out;
}

// The checks and set-up common to conv2d_v1 and conv2d_v2, then the gather.
// Null when `post` was made for another filter count.
template <class T>
std::shared_ptr<Dense> spatial_conv(const char* name, const Dense& input, int stride_x,
                                    int stride_y, int pad_x, int pad_y, uint32_t out_width,
                                    uint32_t out_height, const Dense& weights,
                                    std::optional<int> buffer_bits, PackedWeights* packs,
                                    const PostProcess* post) {
  // The kernel's own checks come first, in their order: the result's size,
  // the weights' type, the input's type. The consistency checks that keep a
  // malformed operand from being read out of bounds follow.
  conv_operands::check_result_size(out_width, out_height,
                                   [&] { return conv_operands::conv_weights(weights, name).f; });
  weights.check_type<int8_t>();
  input.check_type<T>();
  if (buffer_bits) detail::check_width(name, "buffer_bits", *buffer_bits);
  const InputDims in = conv_operands::image_dims(input, name);
  const WeightView w = conv_operands::conv_weights(weights, name);
  conv_operands::check_geometry(stride_x, stride_y, pad_x, pad_y, out_width, out_height, name);
  require_small(w, name);
  require(w.c == static_cast<uint32_t>(in.channels), name,
          "weights' channel count differs from the input's");
  Output out(out_width, out_height, static_cast<uint32_t>(w.f), post);
  if (post != nullptr && !post->takes(static_cast<uint32_t>(w.f), out_width, out_height)) return nullptr;
  const T* src = input.data<T>();
  // One pass decides: nothing to do, the scatter, or the gather's byte form.
  const gather_conv::ValueStats stats = gather_conv::value_stats(src, input.size());
  if (stats.nonzero == 0) {
    std::memset(out.whole(), 0, sizeof(int32_t) * out_width * out_height * w.f);
    return out.finish();
  }
  const auto g = geometry(in, w, stride_x, stride_y, pad_x, pad_y, out_width, out_height);
  if (event_conv::preferred(stats.nonzero, input.size())) {
    const auto filters = packed_once(
        packs, &PackedWeights::Slots::event, layout_of(g, w), weights.data<int8_t>(),
        weights.size(), [&] {
          return event_conv::Filters{static_cast<int32_t>(w.f),
                                     rotated_weights<int8_t>(w, weights.data<int8_t>())};
        });
    int32_t* whole = out.whole();
    std::memset(whole, 0, sizeof(int32_t) * out_width * out_height * w.f);  // the scatter adds into it
    event_conv::convolve(g, src, *filters, whole);
    return out.finish();
  }
  const auto filters = rotated_filters(g, w, weights, packs);
  if constexpr (std::is_same<T, uint8_t>::value) {
    gather_conv::convolve(g, src, nullptr, *filters, out.columns(), &stats, out.sink(), out.fold());
  } else {
    gather_conv::convolve(g, src, *filters, out.columns(), &stats, out.sink(), out.fold());
  }
  return out.finish();
}

template <class T>
void depthwise(const Dense& input, const InputDims& in, const WeightView& w, const Dense& weights,
               const gather_conv::Geometry& g, PackedWeights* packs, Output* out) {
  const T* src = input.data<T>();
  // int32 inputs of zeros only are found by the kernel's narrowing pass.
  if constexpr (std::is_same<T, uint8_t>::value) {
    if (all_zero(src, input.size())) {
      std::memset(out->whole(), 0, sizeof(int32_t) * g.out_width * g.out_height * in.channels);
      return;
    }
  }
  const int8_t* values = weights.data<int8_t>();
  const auto filters = packed_once(
      packs, &PackedWeights::Slots::depthwise, layout_of(g, w), values, weights.size(), [&] {
        DepthwiseFilters d{rotated_weights<int32_t>(w, values), {}};
        d.low.resize(d.weights.size());
        for (size_t i = 0; i < d.low.size(); ++i) d.low[i] = d.weights[i] & 0xFFFF;
        return d;
      });
  pair_conv::DepthwiseJob job{};
  if constexpr (std::is_same<T, uint8_t>::value) {
    job.bytes = src;
  } else {
    job.words = src;
  }
  job.weights_low = filters->low.data();
  job.width = in.width;
  job.height = in.height;
  job.channels = in.channels;
  job.weights = filters->weights.data();
  job.kernel_x = g.kernel_x;
  job.kernel_y = g.kernel_y;
  job.stride_x = g.stride_x;
  job.stride_y = g.stride_y;
  job.pad_x = g.pad_x;
  job.pad_y = g.pad_y;
  job.out_width = g.out_width;
  job.out_height = g.out_height;
  job.out = out->columns();
  job.sink = out->sink();
  job.fold = out->fold();
  pair_conv::depthwise(job);
}

// conv2d_v2 over inputs of element T: the convolution, every sum saturated
// to `buffer_bits` unless `post` takes the sums.
template <class T>
std::shared_ptr<Dense> saturated_conv(const Dense& input, int stride_x, int stride_y, int pad_x, int pad_y,
                                      uint32_t out_width, uint32_t out_height, const Dense& weights,
                                      int buffer_bits, PackedWeights* packs, const PostProcess* post) {
  std::shared_ptr<Dense> out = spatial_conv<T>("conv2d_v2", input, stride_x, stride_y, pad_x, pad_y, out_width,
                                                out_height, weights, buffer_bits, packs, post);
  if (post == nullptr && buffer_bits < 32) {
    const int32_t hi = static_cast<int32_t>((int64_t{1} << (buffer_bits - 1)) - 1);
    const int32_t lo = -hi - 1;
    int32_t* o = out->data<int32_t>();
    for (uint64_t i = 0, n = out->size(); i < n; ++i) o[i] = std::min(std::max(o[i], lo), hi);
  }
  return out;
}

}  // namespace

std::shared_ptr<Dense> conv2d_v1(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, PackedWeights* packs) {
  return spatial_conv<uint8_t>("conv2d_v1", input, stride_x, stride_y, pad_x, pad_y, out_width,
                               out_height, weights, std::nullopt, packs, nullptr);
}

std::shared_ptr<Dense> conv2d_v2(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, int buffer_bits, PackedWeights* packs,
                                 const PostProcess* post) {
  return saturated_conv<int32_t>(input, stride_x, stride_y, pad_x, pad_y, out_width, out_height, weights,
                                 buffer_bits, packs, post);
}

namespace byte_inputs {

std::shared_ptr<Dense> conv2d_v2(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, int buffer_bits, PackedWeights* packs,
                                 const PostProcess* post) {
  const auto conv = input.type() == TensorType::uint8 ? saturated_conv<uint8_t> : saturated_conv<int32_t>;
  return conv(input, stride_x, stride_y, pad_x, pad_y, out_width, out_height, weights, buffer_bits, packs, post);
}

}  // namespace byte_inputs

std::shared_ptr<Dense> depthwise_conv2d(const Dense& input, int stride_x, int stride_y, int pad_x,
                                        int pad_y, uint32_t out_width, uint32_t out_height,
                                        const Dense& weights, PackedWeights* packs,
                                        const PostProcess* post) {
  const char* name = "depthwise_conv2d";
  // The kernel's own checks first (the result's size, the weights' type, the
  // input's type), then the consistency checks.
  conv_operands::check_result_size(out_width, out_height,
                                   [&] { return conv_operands::depthwise_weights(weights, name).c; });
  weights.check_type<int8_t>();
  const bool bytes = input.type() == TensorType::uint8;
  if (bytes) {
    input.check_type<uint8_t>();
  } else {
    input.check_type<int32_t>();
  }
  const InputDims in = conv_operands::image_dims(input, name);
  const WeightView w = conv_operands::depthwise_weights(weights, name);
  conv_operands::check_geometry(stride_x, stride_y, pad_x, pad_y, out_width, out_height, name);
  require_small(w, name);
  require(w.c == static_cast<uint32_t>(in.channels), name,
          "weights' channel count differs from the input's");
  Output out(out_width, out_height, w.c, post);
  if (post != nullptr && !post->takes(w.c, out_width, out_height)) return nullptr;
  const auto g = geometry(in, w, stride_x, stride_y, pad_x, pad_y, out_width, out_height);
  if (bytes) {
    depthwise<uint8_t>(input, in, w, weights, g, packs, &out);
  } else {
    depthwise<int32_t>(input, in, w, weights, g, packs, &out);
  }
  return out.finish();
}

std::shared_ptr<Dense> pointwise_conv2d(const Dense& input, const Dense& weights,
                                        PackedWeights* packs) {
  const char* name = "pointwise_conv2d";
  // The kernel's own type checks first, then the consistency checks.
  weights.check_type<int8_t>();
  input.check_type<int32_t>();
  const InputDims in = conv_operands::image_dims(input, name);
  const uint32_t filters = weights.dimensions().empty() ? 0 : weights.dimensions()[0];
  auto out = make_output(in.width, in.height, filters);
  require(weights.size() >= uint64_t{filters} * in.channels, name,
          "weights hold fewer than channels x filters values");
  require(filters <= uint32_t{std::numeric_limits<int32_t>::max()}, name,
          "filter count must be below 2^31");
  const int32_t* src = input.data<int32_t>();
  const gather_conv::ValueStats stats = gather_conv::value_stats(src, input.size());
  if (stats.nonzero == 0) return zero_fill(out);
  const gather_conv::Geometry g{in.width, in.height, in.channels, 1, 1, 1, 1, 0, 0,
                                in.width, in.height};
  const int8_t* rows = weights.data<int8_t>();
  // Only C x F of the weights' values are read: only they decide the packing.
  const auto packed = packed_once(
      packs, &PackedWeights::Slots::gather, gather_layout(g, filters), rows,
      uint64_t{filters} * in.channels, [&] {
        return gather_conv::PackedFilters(
            g, static_cast<int32_t>(filters), [&](int32_t, int32_t, int32_t c, int32_t f) {
              return rows[int64_t{c} * filters + f];
            });
      });
  gather_conv::convolve(g, src, *packed, out->data<int32_t>(), &stats);
  return out;
}

}  // namespace ops
}  // namespace lumeq
