/*
 * Turns uint8 tensors into DMA event words, and back. to_dma_events chooses the FNP or CNP
 * encoding. The encoder walks either the sparse iterator or every dense byte, making one event per
 * non-zero value. EventWriter packs each event's fields, panics on a coordinate too wide for its
 * field, and checks the event count against one DMA transfer when the words are taken. A transfer
 * with no events gets a single event placed just outside the tensor. The conversion functions
 * adapt this to program inputs and cast between tensor kinds.
 */
#include "device/dma_events_ops.h"

#include <stdexcept>

#include "model/helpers.h"
#include "program/dma_desc_ops.h"

namespace lumeq {

namespace {

// Dimensions 0 to 2, missing ones counted as 1.
struct Dims3 {
  uint64_t d0, d1, d2;
};

Dims3 dims3(const Shape& shape) {
  // Reads shape[0] unconditionally, so the shape needs at least one dimension.
  return {shape[0], shape.size() > 1 ? shape[1] : 1u, shape.size() > 2 ? shape[2] : 1u};
}

// Absent coordinates read as 0.
uint32_t coord(const std::vector<uint32_t>& coords, size_t i) {
  return i < coords.size() ? coords[i] : 0;
}

// Panics when any bit lies at or above the field width, e.g. x = 4096 in the 12-bit CONV_X.
uint32_t fitted(uint64_t value, const RegDetail& field) {
  if (value >> field.width != 0) panic_field_overflow(value, field.width);
  return static_cast<uint32_t>(value);
}

class EventWriter {
 public:
  explicit EventWriter(size_t reserve_words) { words_.reserve(reserve_words); }

  void fnp(uint64_t index, uint32_t value) {
    uint32_t w0 = 0, w1 = 0;
    set_field(&w0, FC_F, fitted(index, FC_F));
    // Values come from a uint8, so they always fit FC_ACTIVATION and CONV_ACTIVATION unchecked.
    set_field(&w1, FC_ACTIVATION, value);
    set_field(&w1, FC_POLARITY, 1);
    push(w0, w1);
  }
  void cnp(uint64_t x, uint64_t y, uint64_t f, uint32_t value) {
    uint32_t w0 = 0, w1 = 0;
    set_field(&w0, CONV_X, fitted(x, CONV_X));
    set_field(&w0, CONV_Y, fitted(y, CONV_Y));
    set_field(&w1, CONV_F, fitted(f, CONV_F));
    set_field(&w1, CONV_ACTIVATION, value);
    push(w0, w1);
  }
  bool empty() const { return words_.empty(); }

  // The events, once their count is within one DMA transfer.
  std::vector<uint32_t> take() {
    // Two words per event.
    const uint64_t events = words_.size() / 2;
    if (events > dma::max_dma_events()) {
      panic("%d exceeds the maximum number of events: %d", static_cast<int>(events),
            static_cast<int>(dma::max_dma_events()));
    }
    return std::move(words_);
  }

 private:
  void push(uint32_t w0, uint32_t w1) {
    words_.push_back(w0);
    words_.push_back(w1);
  }
  std::vector<uint32_t> words_;
};

// The FNP index just past the tensor: the sum of each dimension times its
// column-major stride.
uint64_t fnp_index_outside(const Shape& shape) {
  // Example shape (2, 3, 4): 2*1 + 3*2 + 4*6 = 32. The last term alone equals the element count,
  // 24, so the index always lies outside the tensor.
  uint64_t stride = 1, index = 0;
  for (uint32_t d : shape) {
    index += d * stride;
    stride *= d;
  }
  return index;
}

std::vector<uint32_t> fnp_events(const Tensor& tensor, const Sparse* sparse) {
  const Shape shape = tensor.dimensions();
  if (sparse != nullptr) {
    EventWriter out(2 * sparse->size());
    // Shapes (1, 1, N) take the iterator's third coordinate directly; other rank-3 shapes are
    // unravelled with column-major strides, and other ranks use the coordinate.
    const bool linear = shape.size() == 3 && !(shape[0] == 1 && shape[1] == 1);
    const std::vector<uint32_t> strides =
        linear ? Dense::eval_strides(shape, Dense::Layout::ColMajor) : std::vector<uint32_t>{};
    auto it = sparse->begin();
    // Stops at whichever comes first, size() events or the iterator's end.
    for (uint64_t i = 0; i < sparse->size() && !it->end(); ++i, it->next()) {
      // Only the first value byte is encoded.
      const uint8_t value = static_cast<uint8_t>(*it->bytes());
      out.fnp(linear ? it->unravel(strides) : coord(it->coords(), 2), value);
    }
    if (out.empty()) out.fnp(fnp_index_outside(shape), 1);
    return out.take();
  }
  // A tensor that is not Sparse must be Dense; otherwise the reference cast throws std::bad_cast.
  const auto& dense = dynamic_cast<const Dense&>(tensor);
  const uint8_t* bytes = dense.data<uint8_t>();
  EventWriter out(2 * dense.size());
  // The dense element index is the FNP index as is.
  for (uint64_t i = 0; i < dense.size(); ++i) {
    if (bytes[i] != 0) out.fnp(i, bytes[i]);
  }
  if (out.empty()) out.fnp(fnp_index_outside(shape), 1);
  return out.take();
}

std::vector<uint32_t> cnp_events(const Tensor& tensor, const Sparse* sparse) {
  const Dims3 d = dims3(tensor.dimensions());
  if (sparse != nullptr) {
    EventWriter out(2 * sparse->size());
    auto it = sparse->begin();
    for (uint64_t i = 0; i < sparse->size() && !it->end(); ++i, it->next()) {
      const uint8_t value = static_cast<uint8_t>(*it->bytes());
      const std::vector<uint32_t> c = it->coords();
      out.cnp(coord(c, 0), coord(c, 1), coord(c, 2), value);
    }
    // The event sits one past each dimension; a dimension of 4096 or more still overflows its
    // field and panics.
    if (out.empty()) out.cnp(d.d0, d.d1, d.d2, 1);
    return out.take();
  }
  const auto& dense = dynamic_cast<const Dense&>(tensor);
  const uint8_t* bytes = dense.data<uint8_t>();
  EventWriter out(2 * dense.size());
  uint64_t i = 0;
  // f varies fastest, so byte i must hold element (x, y, f) with the channel innermost.
  for (uint64_t x = 0; x < d.d0; ++x) {
    for (uint64_t y = 0; y < d.d1; ++y) {
      for (uint64_t f = 0; f < d.d2; ++f, ++i) {
        if (bytes[i] != 0) out.cnp(x, y, f, bytes[i]);
      }
    }
  }
  if (out.empty()) out.cnp(d.d0, d.d1, d.d2, 1);
  return out.take();
}

}  // namespace

std::unique_ptr<DmaEvents> to_dma_events(const Tensor& tensor, bool fnp) {
  const auto* sparse = dynamic_cast<const Sparse*>(&tensor);
  if (fnp) return std::make_unique<DmaFnpEvents>(tensor.dimensions(), fnp_events(tensor, sparse));
  return std::make_unique<DmaCnpEvents>(tensor.dimensions(), cnp_events(tensor, sparse));
}

namespace conversion {

std::unique_ptr<DmaEvents> to_sparse(const Dense& input, const ProgramInfo& info) {
  const size_t rank = input.dimensions().size();
  // Other ranks are rejected before any encoding.
  if (rank != 1 && rank != 3) throw std::runtime_error("Sparse can only be 1D or 3D");
  return to_dma_events(input, info.inputs_type() == fb::IoType_FnpEvents);
}

const DmaEvents* as_sparse(const Tensor& tensor) {
  return dynamic_cast<const DmaEvents*>(&tensor);
}

const Dense* as_dense(const Tensor& tensor) {
  return dynamic_cast<const Dense*>(&tensor);
}

std::unique_ptr<Dense> to_dense(const Sparse& events) {
  return Dense::from_sparse(events, Dense::Layout::RowMajor);
}

}  // namespace conversion
}  // namespace lumeq
