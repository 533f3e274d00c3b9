// Event tensors in the DMA event format: two little-endian 32-bit words per
// event, no header. The buffer is exactly what the DMA engines move.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/tensor.h"
#include "program/register_field.h"

namespace lumeq {

// Fields of an event: word 0 then word 1.
constexpr RegDetail CONV_X{0, 12};           // word 0, CNP dimension 0
constexpr RegDetail CONV_Y{16, 12};          // word 0, CNP dimension 1
constexpr RegDetail CONV_F{0, 11};           // word 1, CNP channel
constexpr RegDetail CONV_ACTIVATION{16, 8};  // word 1
constexpr RegDetail FC_F{0, 18};             // word 0, FNP linear neuron index
constexpr RegDetail FC_ACTIVATION{0, 26};    // word 1
constexpr RegDetail FC_POLARITY{31, 1};      // word 1, 1 in every host event

// The events of one transfer, read through the Sparse interface with uint8
// values. size() counts whole events; a trailing odd word is ignored.
class DmaEvents : public Sparse {
 public:
  class Buffer final : public Tensor::Buffer {
   public:
    explicit Buffer(std::vector<uint32_t> words) : words_(std::move(words)) {}
    size_t size() const override { return words_.size() * sizeof(uint32_t); }
    char* data() override { return reinterpret_cast<char*>(words_.data()); }
    const char* data() const override { return reinterpret_cast<const char*>(words_.data()); }
    std::vector<uint32_t>& words() { return words_; }
    const std::vector<uint32_t>& words() const { return words_; }

   private:
    std::vector<uint32_t> words_;
  };

  TensorType type() const override { return TensorType::uint8; }
  uint64_t size() const override { return buffer_.words().size() / 2; }
  Shape dimensions() const override { return shape_; }
  Buffer* buffer() override { return &buffer_; }
  const Buffer* buffer() const override { return &buffer_; }

 protected:
  DmaEvents(const Shape& shape, std::vector<uint32_t> words) : shape_(shape), buffer_(std::move(words)) {}

 private:
  Shape shape_;
  Buffer buffer_;
};

// Events of a convolutional processor: x, y in word 0, channel and value in
// word 1.
class DmaCnpEvents final : public DmaEvents {
 public:
  DmaCnpEvents(const Shape& shape, std::vector<uint32_t> words) : DmaEvents(shape, std::move(words)) {}
  std::shared_ptr<sparse::Iterator> begin() const override;
};

// Events of a fully connected processor: a linear index and a 26-bit value,
// of which the low byte is seen.
class DmaFnpEvents final : public DmaEvents {
 public:
  DmaFnpEvents(const Shape& shape, std::vector<uint32_t> words) : DmaEvents(shape, std::move(words)) {}
  std::shared_ptr<sparse::Iterator> begin() const override;
};

// Events of the input convolution block: as CNP events with the two halves
// of word 0 swapped.
class DmaHrcEvents final : public DmaEvents {
 public:
  DmaHrcEvents(const Shape& shape, std::vector<uint32_t> words) : DmaEvents(shape, std::move(words)) {}
  std::shared_ptr<sparse::Iterator> begin() const override;
};

}  // namespace lumeq
