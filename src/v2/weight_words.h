// Writers of CNP weight images: the byte stream of the three-word form, the
// bit stream of the four-word form (two 50-bit halves per weight word), the
// reading of a weights tensor and the size arithmetic they share.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"
#include "v2/tensor_elements.h"

namespace lumeq {
namespace v2 {

inline uint64_t ceil_div64(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A size as the 32-bit value the size functions return; throws
// std::length_error for an image no NP could hold anyway.
uint32_t narrow_size(uint64_t words);

// `words` brought up to a multiple of 16 when its block needs the XL form.
uint64_t pad_for_xl(uint64_t words);

// A signed 8-bit weights tensor of four dimensions with a square kernel
// (dimension 0 = dimension 1 = K), read by (x, y, channel, filter).
class WeightsTensor {
 public:
  // Panics on an element type that is not read as int8; throws
  // std::invalid_argument for another shape or when `first` + `count` runs
  // past dimension 3.
  WeightsTensor(const Dense& weights, uint32_t first, uint32_t count);

  uint32_t kernel() const { return kernel_; }
  uint32_t channels() const { return channels_; }
  int8_t at(uint32_t x, uint32_t y, uint32_t c, uint32_t f) const { return reader_.at({x, y, c, f}); }

 private:
  ElementReader<int8_t> reader_;
  uint32_t kernel_;
  uint32_t channels_;
};

// Bytes of an image in the three-word form: byte k at bits 8(k mod 4) of
// word k / 4.
inline void put_byte(std::vector<uint32_t>* image, uint64_t byte, uint8_t value) {
  (*image)[byte / 4] |= uint32_t{value} << (8 * (byte % 4));
}

// Sets bits of an image in the four-word form: bit `bit` of half `half`
// (the halves of weight word w are halves 2w and 2w + 1; half h lies in
// 32-bit words 2h and 2h + 1, bits 32..49 in the low bits of the second).
inline void put_half_bits(std::vector<uint32_t>* image, uint64_t half, uint32_t bit, uint32_t value,
                          uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, ++bit) {
    if ((value >> i) & 1u) {
      (*image)[2 * half + bit / 32] |= 1u << (bit % 32);
    }
  }
}

// A bit stream over the halves of a four-word image, each half filled up
// to `capacity` bits (48 or 50).
class HalfStream {
 public:
  HalfStream(std::vector<uint32_t>* image, uint64_t first_word, uint32_t capacity)
      : image_(image), half_(first_word / 2), capacity_(capacity) {}

  uint32_t position() const { return bit_; }

  // `count` bits of `value`, LSB first, continuing in the next half when
  // this one is full.
  void put(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (bit_ == capacity_) {
        next_half();
      }
      put_half_bits(image_, half_, bit_++, (value >> i) & 1u, 1);
    }
  }
  void next_half() {
    ++half_;
    bit_ = 0;
  }
  // To bit 0 of the next weight word.
  void next_weight_word() {
    half_ = (half_ / 2 + 1) * 2;
    bit_ = 0;
  }

 private:
  std::vector<uint32_t>* image_;
  uint64_t half_;
  uint32_t bit_ = 0;
  uint32_t capacity_;
};

}  // namespace v2
}  // namespace lumeq
