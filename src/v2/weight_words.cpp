/*
 * Size helpers and the checked constructor of WeightsTensor that the CNP weight-image writers
 * share. narrow_size refuses any count above 32 bits, so pad_for_xl can ask the DMA rule about a
 * 32-bit size. The constructor validates shape and filter range before any element is read.
 */
#include "v2/weight_words.h"

#include <stdexcept>

#include "program/dma_config_ops.h"

namespace lumeq {
namespace v2 {

uint32_t narrow_size(uint64_t words) {
  if (words > UINT32_MAX) {
    throw std::length_error("Weight image too large.");
  }
  return static_cast<uint32_t>(words);
}

uint64_t pad_for_xl(uint64_t words) {
  // Narrowing comes first, so a count above UINT32_MAX throws std::length_error. When the count
  // needs XL it is rounded up, e.g. 40 words become 48.
  return dma::config_block_size_needs_xl(narrow_size(words)) ? ceil_div64(words, 16) * 16 : words;
}

namespace {

uint32_t kernel_of(const Dense& weights) {
  const Shape shape = weights.dimensions();
  if (shape.size() != 4 || shape[0] != shape[1]) {
    throw std::invalid_argument("CNP weights must be four-dimensional with a square kernel.");
  }
  return shape[0];
}

}  // namespace

// kernel_of runs in the initializer list, so a tensor that is not four-dimensional or not square
// throws before dimensions()[2] is read. The filter range is checked afterwards, in the body.
WeightsTensor::WeightsTensor(const Dense& weights, uint32_t first, uint32_t count)
    : reader_(weights), kernel_(kernel_of(weights)), channels_(weights.dimensions()[2]) {
  if (uint64_t{first} + count > weights.dimensions()[3]) {
    throw std::invalid_argument("The weights hold fewer filters than asked for.");
  }
}

}  // namespace v2
}  // namespace lumeq
