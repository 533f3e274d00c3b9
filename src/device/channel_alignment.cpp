/*
 * Widens the channel dimension (index 2) of dense tensors so each row of channels fills whole
 * 4-byte words, and trims it back afterwards. get_aligned_shape and get_unaligned_shape compute
 * the target shapes. align_channels_to_32b and unaligned_channels_from_32b hand back the input
 * itself when the shape would not change. Otherwise they allocate a new tensor of the same type
 * and layout and fill it row by row through copy_rows, which copies the shorter of the two row
 * widths.
 */
#include "device/channel_alignment.h"

#include <cstring>

#include "model/helpers.h"

namespace lumeq {
namespace conversion {

namespace {

constexpr unsigned long kWordBytes = 4;

// Assumes at least three dimensions; every caller checks shape.size() >= 3 first.
Shape with_channels(const Shape& shape, uint32_t channels) {
  std::vector<uint32_t> dims = shape.to_vector();
  dims[2] = channels;
  return Shape(dims);
}

// Copies d0 x d1 rows, each the first min(row widths) bytes.
void copy_rows(const Dense& from, Dense& to) {
  // Dimensions 0 and 1 give the row count and dimension 2 the row width. For int8 (2, 3, 5) into
  // (2, 3, 8): in_row 5, out_row 8, so 6 rows of 5 bytes are copied and bytes 5..7 of each output
  // row are not written here.
  const Shape in = from.dimensions();
  const Shape out = to.dimensions();
  const size_t w = bytes_per_element(from.type());
  const size_t in_row = size_t{in[2]} * w;
  const size_t out_row = size_t{out[2]} * w;
  const size_t copied = std::min(in_row, out_row);
  const uint64_t rows = uint64_t{in[0]} * in[1];
  const char* src = from.buffer()->data();
  char* dst = to.buffer()->data();
  for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * out_row, src + r * in_row, copied);
}

}  // namespace

Shape get_aligned_shape(const Shape& shape, unsigned long element_bytes) {
  if (shape.size() < 3 || element_bytes == 0) return shape;
  // Elements per 4-byte word: 1-byte gives 4, 2-byte gives 2, 4-byte gives 1 and returns
  // unchanged.
  const uint32_t k = static_cast<uint32_t>(kWordBytes / element_bytes);
  if (k < 2) return shape;
  const uint64_t d2 = shape[2];
  // Rounds d2 up to a multiple of k: d2 = 5, k = 4 gives 8 - 0 = 8; d2 = 8 gives 11 - 3 = 8.
  const uint64_t aligned = (d2 + k - 1) - ((d2 + k - 1) % k);
  return with_channels(shape, static_cast<uint32_t>(aligned));
}

Shape get_unaligned_shape(const Shape& shape, unsigned int channels) {
  // Only narrows: a `channels` equal to or above the current count keeps the shape.
  if (shape.size() < 3 || channels >= shape[2]) return shape;
  return with_channels(shape, channels);
}

std::shared_ptr<const Dense> align_channels_to_32b(const Dense* input) {
  const Shape shape = input->dimensions();
  const Shape aligned = get_aligned_shape(shape, bytes_per_element(input->type()));
  if (aligned.size() < 3 || aligned[2] == shape[2]) {
    // Aliasing constructor with an empty owner: the pointer owns nothing, so the caller must keep
    // `input` alive while using it.
    return std::shared_ptr<const Dense>(std::shared_ptr<const Dense>(), input);
  }
  std::shared_ptr<Dense> out = Dense::create(input->type(), aligned, input->layout());
  copy_rows(*input, *out);
  return out;
}

std::unique_ptr<Tensor> unaligned_channels_from_32b(std::unique_ptr<Tensor> input, unsigned int channels) {
  const auto* dense = dynamic_cast<const Dense*>(input.get());
  if (dense == nullptr) panic("Input must be a Dense tensor.");
  const size_t w = bytes_per_element(dense->type());
  // Elements of 4 bytes or more are never widened, so there is nothing to trim.
  if (w >= kWordBytes) return input;
  const Shape shape = dense->dimensions();
  const Shape trimmed = get_unaligned_shape(shape, channels);
  if (trimmed.size() < 3 || trimmed[2] == shape[2]) return input;
  std::unique_ptr<Dense> out = Dense::create(dense->type(), trimmed, dense->layout());
  copy_rows(*dense, *out);
  return out;
}

}  // namespace conversion
}  // namespace lumeq
