/*
 * Cuts a convolution into a grid of NP regions by width, height and filters so that each NP's
 * weights and input fit the hardware. Each public splitter builds a ConvCut with starting splits
 * and read margins, and cut_layer validates it. cut_layer then raises the filter part count until
 * the weights fit and searches grids of growing size until an NP's input fits SRAM.
 * create_conv_mapping finally lays out one NP component per grid cell. A failure at any step
 * returns no components and a layer error naming the step.
 */
#include "mapping/split_conv_layer.h"

#include <algorithm>

#include "layers/has_geometry.h"
#include "mapping/hw_basic_type.h"
#include "model/layer.h"

namespace lumeq {
namespace {

// Rounds up: ceil_div(10, 4) is 3. b must not be 0.
uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// round_up(10, 4) is 12.
uint32_t round_up(uint32_t value, uint32_t multiple) { return ceil_div(value, multiple) * multiple; }

bool is_temporal_buffer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_B); }

Shape first_input(const Layer& layer) { return layer.input_dimensions().at(0); }

uint32_t pooling_granularity(const NpSplitParamsInterface& params) {
  // Parts of a max-pooled layer are multiples of the pool width; with any other pooling, any size
  // is allowed.
  return params.pool_type == static_cast<uint32_t>(PoolType::Max) ? params.pool_width : 1;
}

// `parts` parts of a cut: their size and their count once rounded to the
// granularity. False when the rounded parts leave one of them empty.
bool parts_of(const Split& cut, uint32_t* parts, uint32_t* size) {
  *size = ceil_div(cut.total, *parts);
  // With one part or no granularity the size is the plain ceiling of total over parts.
  if (*parts > 1 && cut.granularity > 1) {
    *size = round_up(*size, cut.granularity);
    // A rounded size above max loses one granularity and the parts are recounted. Example: total
    // 20, 3 parts, granularity 4 and max 7 give 7, rounded to 8, lowered to 4, so 5 parts.
    if (*size > cut.max) {
      *size -= cut.granularity;
      if (*size == 0) {
        return false;
      }
      *parts = ceil_div(cut.total, *size);
    }
  }
  // Rejects counts whose last part would be empty: total 10, 4 parts and granularity 4 give size
  // 4, and the first three parts already cover 12.
  return uint64_t{*parts - 1} * *size < cut.total;
}

// The extent an NP reads of a dimension cut in `parts` parts of `size`.
uint32_t read_extent(uint32_t parts, uint32_t size, uint32_t before, uint32_t after) {
  // Middle parts read both margins. With two parts, each part reads one margin, counted as the
  // larger. A single part reads no margin.
  if (parts > 2) {
    return before + after + size;
  }
  return parts == 2 ? size + std::max(before, after) : size;
}

// The least extent any cut of a dimension of `total` reads: one part reads
// the whole, two parts half of it plus the larger margin, more parts one
// element between both margins. Which is least depends on the margins: an
// input narrower than the kernel window is read most cheaply whole.
uint32_t least_read_extent(uint32_t total, uint32_t before, uint32_t after) {
  uint32_t least = total;
  // Example: total 10 with margins 1 and 2 reads 10 whole, 5 + 2 = 7 in two parts, 1 + 3 = 4 in
  // three or more, so the least is 4.
  if (total >= 2) {
    least = std::min(least, read_extent(2, ceil_div(total, 2), before, after));
  }
  if (total >= 3) {
    least = std::min(least, read_extent(3, 1, before, after));
  }
  return least;
}

Split with_parts(Split cut, uint32_t count, uint32_t size) {
  cut.count = count;
  cut.size = size;
  return cut;
}

// Everything that differs between the four splitters.
struct ConvCut {
  NpSplitParamsInterface params;
  Split height;
  Split width;
  Split filters;  // before the weights fit
  // Input channels an NP reads for the SRAM check: all of them, or for depthwise cuts at most
  // max_filters.
  uint32_t fit_channels = 0;
  // The layer's fifo_size, or 0 when it has none.
  uint32_t fifo_size = 0;
  hw::Type type = hw::Type::CNP1;
  // Whether each NP reads only the channels of its own filters, as depthwise layers do.
  bool split_channels = false;
  // False for transposed cuts, which must keep the height in one part.
  bool allow_height_split = true;
};

ComponentsStatus failure(const Layer& layer, const char* message) {
  return {{}, MappingStatus::layer_error(layer, message)};
}

ComponentsStatus cut_layer(const Layer& layer, const CompatibilityChecker& checker, const ConvCut& cut,
                           bool hwpr_loopitself) {
  // A cut that may not split by height is refused when its height is invalid or already has more
  // than one part.
  if (!cut.allow_height_split && (!cut.height.valid() || cut.height.count != 1)) {
    return failure(layer, "Split by height is not supported.");
  }
  if (!cut.height.valid()) {
    return failure(layer, "Cannot split by height.");
  }
  if (!cut.width.valid()) {
    return failure(layer, "Cannot split by width.");
  }
  if (!cut.filters.valid()) {
    return failure(layer, "Cannot split by neurons.");
  }
  // The filter split is widened until the weights fit, and the input search starts from that
  // split.
  const Split filters = split_for_weights_fit_ram(layer, checker, cut.filters);
  if (!filters.valid()) {
    return failure(layer, "Cannot split to fit weights in ram.");
  }
  const InputFitResult fit = split_for_input_fit_sram(
      cut.fit_channels, layer.input_bits(), cut.params, checker, cut.height, cut.width, filters, cut.fifo_size,
      cut.type, hwpr_loopitself, v2::get_add_pksram_shift(layer), cut.split_channels, cut.allow_height_split,
      is_temporal_buffer(layer));
  if (!fit.found) {
    return failure(layer, "Cannot split to fit inputs in ram.");
  }
  // buffer_mode 2 is the single-buffer fit.
  return {create_conv_mapping(layer, cut.params, fit.width, fit.height, fit.filters, fit.buffer_mode == 2, cut.type),
          MappingStatus::success()};
}

// The cut of an ordinary or depthwise convolution; `filters` and its
// granularity are chosen by the caller.
ConvCut regular_cut(const Layer& layer, const CompatibilityChecker& checker, uint32_t max_height, uint32_t max_width,
                    hw::Type type) {
  ConvCut cut;
  // Margins, pooling and filter count come from the generation's checker for this NP type.
  cut.params = checker.np_split_params(type, *layer.params());
  cut.height = split_conv_height(layer, cut.params, max_height);
  // Width is the input's dimension 0, with the same pooling granularity as height.
  cut.width = Split(first_input(layer)[0], max_width, pooling_granularity(cut.params));
  cut.fifo_size = layer.params()->has("fifo_size") ? static_cast<uint32_t>(layer.params()->get("fifo_size")) : 0;
  cut.type = type;
  return cut;
}

// Transposed convolutions: margins from the kernel, no pooling, one height
// part, and CNP1.
ConvCut transposed_cut(const Layer& layer, uint32_t max_height, uint32_t max_width) {
  ConvCut cut;
  // Kernel sizes below 3 count as 3, so the right and bottom margins are at least 0: kernel_size 5
  // gives 2.
  const uint32_t kernel = static_cast<uint32_t>(std::max(layer.params()->get("kernel_size"), 3));
  cut.params.margin_left = cut.params.margin_top = 1;
  cut.params.margin_right = cut.params.margin_bottom = kernel - 3;
  cut.height = split_conv_height(layer, cut.params, max_height);
  cut.width = Split(first_input(layer)[0], max_width, 1);
  cut.allow_height_split = false;
  return cut;
}

// Depthwise layers: each filter is one input channel, and an NP reads only
// the channels of its filters.
void cut_by_channels(const Layer& layer, uint32_t max_filters, ConvCut* cut) {
  const uint32_t channels = first_input(layer)[2];
  cut->params.filters = channels;
  // Filters are split in multiples of 4 when the layer keeps a temporal buffer.
  cut->filters = split_conv_neurons(layer, channels, max_filters, true);
  // An NP never reads more channels than max_filters.
  cut->fit_channels = std::min(channels, max_filters);
  cut->split_channels = true;
}

}  // namespace

Split split_conv_height(const Layer& layer, const NpSplitParamsInterface& params, uint32_t max_height) {
  // Height is the input's dimension 1.
  return Split(first_input(layer)[1], max_height, pooling_granularity(params));
}

Split split_conv_neurons(const Layer& layer, uint32_t total, uint32_t max, bool temporal_granularity) {
  // The granularity is 4 only when it is asked for and the layer keeps a temporal buffer.
  return Split(total, max, temporal_granularity && is_temporal_buffer(layer) ? 4 : 1);
}

Split split_for_weights_fit_ram(const Layer& layer, const CompatibilityChecker& checker, const Split& filters) {
  Split result = filters;
  const uint32_t total = filters.total;
  // Each round adds one part, starting from the caller's count, until the checker accepts
  // result.size. The checker is asked again before each change.
  for (uint32_t i = filters.count; !checker.is_weights_size_fit_np(layer, result.size); ++i) {
    // The last count tried is one filter per part; past it the split is invalid.
    if (i >= total) {
      return Split();
    }
    uint32_t parts = i + 1;
    // A starting count of 0 first tries the whole filter set as one part.
    if (i == 0) {
      result.size = total;
      result.count = 1;
      continue;
    }
    uint32_t size = 0;
    // A count the granularity cannot form keeps the previous size, and the next round tries one
    // more part.
    if (parts_of(filters, &parts, &size)) {
      result.count = parts;
      result.size = size;
    }
  }
  return result;
}

InputFitResult split_for_input_fit_sram(uint32_t in_channels, uint8_t input_bits, const NpSplitParamsInterface& params,
                                        const CompatibilityChecker& checker, const Split& height, const Split& width,
                                        const Split& filters, uint32_t fifo_size, hw::Type type,
                                        bool hwpr_loopitself, uint32_t add_pksram_shift, bool split_channels,
                                        bool allow_height_split, bool temporal) {
  InputFitResult result;
  // least is the product of the starting counts; most is the product of the totals, the finest
  // grid possible.
  const uint64_t least = uint64_t{width.count} * height.count * filters.count;
  const uint64_t most = uint64_t{width.total} * height.total * filters.total;
  if (most < least || least == 0) {
    return result;
  }
  // When not even the least region any cut can read fits, no cut does: stop
  // before walking every part count up to the product of the totals.
  const uint32_t least_width = least_read_extent(width.total, params.margin_left, params.margin_right);
  const uint32_t least_height =
      allow_height_split ? least_read_extent(height.total, params.margin_top, params.margin_bottom)
                         : read_extent(height.count, height.size, params.margin_top, params.margin_bottom);
  // Depthwise cuts may read as little as one channel.
  const uint32_t least_channels = split_channels ? 1 : in_channels;
  if (!checker.is_sram_input_fit_dual_buffer(type, least_height, least_width, least_channels, fifo_size, input_bits,
                                             add_pksram_shift) &&
      (hwpr_loopitself || !checker.is_sram_input_fit_single_buffer(type, least_height, least_width, least_channels,
                                                                   fifo_size, input_bits, add_pksram_shift))) {
    return result;
  }
  // Grids with the smallest product of part counts are tried first; n stays within 32 bits for
  // get_splits_number.
  for (uint64_t n = least; n <= most && n <= UINT32_MAX; ++n) {
    for (SplitsNumChunks chunks : SplitsNumChunks::get_splits_number(static_cast<uint32_t>(n))) {
      uint32_t x = chunks.width_chunks;
      uint32_t y = chunks.height_chunks;
      uint32_t z = chunks.filter_chunks;
      // A factorisation is skipped if it falls below a starting count, exceeds a total, or has
      // several height parts where height may not split.
      if (x < width.count || y < height.count || z < filters.count || (y > 1 && !allow_height_split) ||
          x > width.total || y > height.total || z > filters.total) {
        continue;
      }
      uint32_t w = 0;
      uint32_t h = 0;
      uint32_t f = 0;
      // parts_of may raise x, y or z to fit a granularity, so the grid used can be larger than n.
      if (!parts_of(width, &x, &w) || !parts_of(height, &y, &h) || !parts_of(filters, &z, &f)) {
        continue;
      }
      // For temporal depthwise cuts the last filter part must also be a multiple of the
      // granularity. With granularity 4, total 10 in two parts of 8 leaves 2 and is skipped.
      if (temporal && split_channels && z > 1 && filters.granularity > 0 &&
          (filters.total - (z - 1) * f) % filters.granularity != 0) {
        continue;
      }
      const uint32_t read_width = read_extent(x, w, params.margin_left, params.margin_right);
      const uint32_t read_height = read_extent(y, h, params.margin_top, params.margin_bottom);
      const uint32_t channels = split_channels ? f : in_channels;
      if (checker.is_sram_input_fit_dual_buffer(type, read_height, read_width, channels, fifo_size, input_bits,
                                                add_pksram_shift)) {
        // Dual buffering is preferred. buffer_mode 1 marks it and 2 marks the single buffer, which
        // hwpr_loopitself rules out.
        result.buffer_mode = 1;
      } else if (!hwpr_loopitself && checker.is_sram_input_fit_single_buffer(type, read_height, read_width, channels,
                                                                            fifo_size, input_bits, add_pksram_shift)) {
        result.buffer_mode = 2;
      } else {
        continue;
      }
      result.found = true;
      result.width = with_parts(width, x, w);
      result.height = with_parts(height, y, h);
      result.filters = with_parts(filters, z, f);
      return result;
    }
  }
  return result;
}

std::vector<hw::Component> create_conv_mapping(const Layer& layer, const NpSplitParamsInterface& params, Split width,
                                               Split height, Split filters, bool single_buffer, hw::Type type) {
  const Shape in = first_input(layer);
  uint32_t pad_left = 0;
  uint32_t pad_top = 0;
  // Only layers with pooling parameters shorten their first parts; negative pads count as 0.
  if (const auto* pooled = dynamic_cast<const HasPoolParams*>(&layer)) {
    pad_left = static_cast<uint32_t>(std::max(pooled->pool_calculated_params().pad_left, 0));
    pad_top = static_cast<uint32_t>(std::max(pooled->pool_calculated_params().pad_top, 0));
  }
  // The first part is shortened by the pooling pad before it, unless it
  // spans the whole dimension.
  auto part = [](uint32_t index, const Split& cut, uint32_t extent, uint32_t start, uint32_t pad) {
    uint32_t size = std::min(cut.size, extent - start);
    // Example: extent 20, size 8 and pad 1 give a first part of 7, so the second part starts at 7.
    if (index == 0 && size != extent && pad > 0 && pad < size) {
      size -= pad;
    }
    return size;
  };
  std::vector<hw::Component> components;
  uint32_t x = 0;
  for (uint32_t i = 0; i < width.count; ++i) {
    const uint32_t w = part(i, width, in[0], x, pad_left);
    // The first column reads no left margin and the last no right margin; inner columns read both.
    const uint32_t l = i == 0 ? 0 : params.margin_left;
    const uint32_t r = i + 1 == width.count ? 0 : params.margin_right;
    uint32_t y = 0;
    for (uint32_t j = 0; j < height.count; ++j) {
      const uint32_t h = part(j, height, in[1], y, pad_top);
      const uint32_t t = j == 0 ? 0 : params.margin_top;
      const uint32_t b = j + 1 == height.count ? 0 : params.margin_bottom;
      uint32_t start = 0;
      // Filter parts cover params.filters in steps of filters.size, and the last takes what is
      // left: 10 filters in parts of 4 give 4, 4 and 2.
      uint32_t remaining = params.filters;
      for (uint32_t k = 0; k < filters.count; ++k) {
        const uint32_t n = std::min(filters.size, remaining);
        // Depthwise NPs take only their filters' channels; the others take the whole input depth.
        const uint32_t c = layer.is_depthwise() ? n : in[2];
        // The first NpSpace is the region the NP computes; the second widens it by the margins it
        // reads.
        hw::NpPart np{start, n, NpSpace(x, y, Shape{w, h, c}), NpSpace(x - l, y - t, Shape{l + w + r, t + h + b, c}),
                      single_buffer};
        components.emplace_back(type, hw::Ident{}, np);
        start += filters.size;
        remaining -= std::min(filters.size, remaining);
      }
      y += h;
    }
    x += w;
  }
  return components;
}

ComponentsStatus split_conv_layer(const Layer& layer, const CompatibilityChecker& checker, uint32_t max_height,
                                  uint32_t max_width, uint32_t max_filters, hw::Type type, bool hwpr_loopitself) {
  ConvCut cut = regular_cut(layer, checker, max_height, max_width, type);
  // With no limit or no filter count from the checker, cut.filters keeps its default-constructed
  // split.
  if (max_filters != 0 && cut.params.filters != 0) {
    cut.filters = Split(cut.params.filters, max_filters, 1);
  }
  // Every NP reads all input channels.
  cut.fit_channels = first_input(layer)[2];
  return cut_layer(layer, checker, cut, hwpr_loopitself);
}

ComponentsStatus split_depthwise_conv_layer(const Layer& layer, const CompatibilityChecker& checker,
                                            uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                            hw::Type type, bool hwpr_loopitself) {
  ConvCut cut = regular_cut(layer, checker, max_height, max_width, type);
  cut_by_channels(layer, max_filters, &cut);
  return cut_layer(layer, checker, cut, hwpr_loopitself);
}

ComponentsStatus split_transposed_conv2d_layer(const Layer& layer, const CompatibilityChecker& checker,
                                               uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                               bool hwpr_loopitself) {
  ConvCut cut = transposed_cut(layer, max_height, max_width);
  // The filter count comes from the layer's own parameter, not from the checker.
  cut.params.filters = static_cast<uint32_t>(layer.params()->get("filters"));
  cut.filters = split_conv_neurons(layer, cut.params.filters, max_filters, false);
  cut.fit_channels = first_input(layer)[2];
  return cut_layer(layer, checker, cut, hwpr_loopitself);
}

ComponentsStatus split_transposed_dwconv2d_layer(const Layer& layer, const CompatibilityChecker& checker,
                                                 uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                                 bool hwpr_loopitself) {
  ConvCut cut = transposed_cut(layer, max_height, max_width);
  cut_by_channels(layer, max_filters, &cut);
  return cut_layer(layer, checker, cut, hwpr_loopitself);
}

namespace v2 {

uint32_t get_add_pksram_shift(const Layer& layer) {
  const auto inbounds = layer.inbound_layers();
  // 512 when the first inbound layer is an Add, else 0; it is passed to both SRAM checks.
  return !inbounds.empty() && inbounds[0]->params()->layer_type() == LayerType::Add ? 512 : 0;
}

}  // namespace v2
}  // namespace lumeq
