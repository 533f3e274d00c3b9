/*
 * Packs the int8 weights of buffered temporal convolutions into the 32-bit words of one TNP-B
 * configuration block, and computes the sizes that go with them. Both formatters first validate
 * the tensor with checked_weights. Each then allocates a zeroed block whose size comes from the
 * same 32-bit size function callers use, and ORs every weight byte into place with put_byte, so
 * the block must start at zero. Sizes in 100-bit words follow from the container count. The 32-bit
 * sizes multiply by three and pass through block_words, which rounds them up to a multiple of 16
 * when the DMA needs the XL form.
 */
#include "v2/tnp_b_weights_formatting.h"

#include <stdexcept>
#include <string>

#include "program/dma_config_ops.h"

namespace lumeq {
namespace v2 {
namespace {

constexpr uint32_t kBytesPer100bWord = 12;
constexpr uint32_t k32bWordsPer100bWord = 3;
constexpr uint32_t kXlGranule = 16;

// Ceiling of n / 24 without forming n + 23: n = 25 gives 1 + 1 = 2 containers, and n = 0 gives 0.
uint32_t containers(uint32_t n) {
  return n / kTnpBFiltersPerContainer + (n % kTnpBFiltersPerContainer != 0);
}

// A block of `words` payload words as a configuration block carries it.
uint32_t block_words(uint32_t words) {
  if (!dma::config_block_size_needs_xl(words)) {
    return words;
  }
  // Rounds up to the next multiple of 16, e.g. 100 words in XL form become 7 * 16 = 112.
  return (words / kXlGranule + (words % kXlGranule != 0)) * kXlGranule;
}

// The byte is ORed in, so it must still be zero. The cast through uint8_t keeps a negative weight
// to its own 8 bits, so -1 becomes 0xFF and is not sign-extended over the word. For example, byte
// 5 lands in bits 8..15 of word 1.
void put_byte(std::vector<uint32_t>* block, size_t byte, int8_t value) {
  (*block)[byte / 4] |= uint32_t{static_cast<uint8_t>(value)} << (8 * (byte % 4));
}

// The int8 elements of a (1, 1, rows, columns) weights tensor whose columns
// first to first + n - 1 are read.
const int8_t* checked_weights(const Dense& weights, uint32_t first, uint32_t n, const char* columns) {
  const int8_t* data = weights.data<int8_t>();
  const Shape shape = weights.dimensions();
  if (shape.size() != 4) {
    throw std::invalid_argument("TNP-B weights must have 4 dimensions, got " + shape.to_string() + ".");
  }
  // The sum is taken in 64 bits so a large first cannot wrap past the check. With 24 columns,
  // first = 20 and n = 8 throw for columns 20 to 28.
  if (uint64_t{first} + n > shape[3]) {
    throw std::invalid_argument(std::string("TNP-B ") + columns + " " + std::to_string(first) + " to " +
                                std::to_string(uint64_t{first} + n) + " (excluded) exceed the " +
                                std::to_string(shape[3]) + " of the weights.");
  }
  return data;
}

}  // namespace

// Two 100-bit words for each started container, e.g. n = 30 gives 2 * 2 = 4 words.
uint32_t buffer_temp_conv_ch_cont_100b_size(uint32_t n) { return 2 * containers(n); }

uint32_t buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t n, uint32_t channels) {
  // Example: fifo_size 3, 2 channels, n = 24 give 4 * 2 * 2 = 16 words.
  return (fifo_size + 1) * channels * buffer_temp_conv_ch_cont_100b_size(n);
}

uint32_t tnp_b_buffer_temp_conv_formatted_weight_32b_size(uint32_t n, uint32_t rows) {
  // Three 32-bit words per 100-bit word, e.g. n = 24 and 6 rows give 3 * 2 * 6 = 36 words before
  // any XL rounding.
  return block_words(k32bWordsPer100bWord * buffer_temp_conv_ch_cont_100b_size(n) * rows);
}

std::vector<uint32_t> format_tnp_b_buffer_temp_conv_weights(const Dense& weights, uint32_t fifo_size, uint32_t first,
                                                            uint32_t n) {
  const int8_t* data = checked_weights(weights, first, n, "filters");
  if (fifo_size == 0) {
    throw std::invalid_argument("fifo_size cannot be 0.");
  }
  const uint32_t rows = weights.dimensions()[2];
  // Tensor row t * channels + c holds FIFO position t of input channel c, so the channel count is
  // the row count divided by fifo_size.
  const uint32_t channels = rows / fifo_size;
  const uint32_t groups = containers(n);
  const std::vector<uint32_t>& strides = weights.strides();
  std::vector<uint32_t> block(tnp_b_buffer_temp_conv_formatted_weight_32b_size(n, rows), 0);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t t = 0; t < fifo_size; ++t) {
      // The tensor is ordered by FIFO position first, while the block is ordered by channel first
      // (c * fifo_size + t), so these two indices transpose the rows.
      const size_t row = (size_t{t} * channels + c) * strides[2];
      // Each row takes groups * 24 bytes, i.e. two 100-bit words per container. For example, c =
      // 1, fifo_size 3, t = 2, one group give byte (3 + 2) * 24 = 120, which is 32-bit word 30.
      const size_t row_byte = (size_t{c} * fifo_size + t) * groups * kTnpBFiltersPerContainer;
      // The containers of one row are consecutive: filter k of the NP sits
      // at byte k of the row.
      for (uint32_t k = 0; k < n; ++k) {
        // Bytes n to the end of the last container stay zero.
        put_byte(&block, row_byte + k, data[row + (size_t{first} + k) * strides[3]]);
      }
    }
  }
  return block;
}

uint32_t depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t n) {
  return (fifo_size + 1) * n;
}

uint32_t depthwise_buffer_temp_conv_formatted_weight_32b_size(uint32_t fifo_size, uint32_t n) {
  return block_words(k32bWordsPer100bWord * (fifo_size + 1) * n);
}

std::vector<uint32_t> format_tnp_b_depthwise_buffer_temp_conv_weights(const Dense& weights, uint32_t first,
                                                                      uint32_t n) {
  const int8_t* data = checked_weights(weights, first, n, "channels");
  const uint32_t fifo_size = weights.dimensions()[2];
  // All taps of one channel must fit in the 12 bytes of its single 100-bit word.
  if (fifo_size > kBytesPer100bWord) {
    throw std::invalid_argument("The " + std::to_string(fifo_size) + " taps of a channel exceed the " +
                                std::to_string(kBytesPer100bWord) + " bytes of a TNP-B weight word.");
  }
  const std::vector<uint32_t>& strides = weights.strides();
  std::vector<uint32_t> block(depthwise_buffer_temp_conv_formatted_weight_32b_size(fifo_size, n), 0);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t t = 0; t < fifo_size; ++t) {
      // Channel i starts at byte 12 * i, which is 32-bit word 3i. For example, channel 2, tap 3
      // goes to byte 27, bits 24..31 of word 6.
      put_byte(&block, size_t{kBytesPer100bWord} * i + t,
               data[size_t{t} * strides[2] + (size_t{first} + i) * strides[3]]);
    }
  }
  return block;
}

}  // namespace v2
}  // namespace lumeq
