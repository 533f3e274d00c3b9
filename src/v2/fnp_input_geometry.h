// How the input of a Dense1D layer is laid out in the input memory of a
// fully connected processor (FNP), and the input-memory and input-shift
// sizes that follow from the layout.
//
// The FNP input shape is (x, y, c) in the layer's first input order; element
// (x, y, c) is element (x * Y + y) * C + c of the flattened input, which is
// also the row of the Dense1D weights that multiplies it. Elements are packed
// at the layer's input bit width.
#pragma once

#include <cstdint>

#include "model/dense.h"
#include "model/layer.h"
#include "model/shape.h"

namespace lumeq {
namespace v2 {

// Input elements (plus padding bytes) an FNP input layout may hold.
constexpr uint32_t kFnpMaxInputElements = 2048;

enum class InputPadding : int32_t {
  InvalidPadding = 0,  // the input fits no layout
  NoPadding = 1,       // all elements as one packed bit stream
  RowPadding = 2,      // per row, the channel lines padded to a byte, the row to a 32-bit word
  LinePadding = 3,     // per row and channel, the line padded to a 32-bit word
};

// Dimension i of an input shape; 1 where the shape has fewer dimensions.
inline uint64_t shape_dim(const Shape& shape, size_t i) { return i < shape.size() ? shape[i] : 1; }

// The layout an FNP gives the layer's input. `flatten` is set when the layer
// is the first one being mapped: its input then counts as one flat vector.
// Throws std::runtime_error "Error when formatting the FNP inputs, the
// padding is undefined." when a padded byte count overflows 32 bits.
InputPadding get_fnp_supported_padding(const Layer& layer, bool flatten);

// The layer's first input shape, or (1, 1, x * y * c) of it with `flatten`.
Shape get_fnp_input_dim(const Layer& layer, bool flatten);

// FNP input memory of an input of shape (x, y, c) in 32-bit words (the
// height comes first). Throws std::runtime_error "Unsupported padding." for
// InvalidPadding.
uint32_t get_fpksram_size(uint32_t y, uint32_t x, uint32_t c, uint8_t input_bits, InputPadding padding);

// get_fpksram_size of the layer's FNP input shape and layout.
uint32_t get_fnp_input_size(const Layer& layer, bool flatten);

// Entries of the 24-bit input-shift memory (one entry per 8 input elements)
// for an input of shape (x, y, c) in the given layout. Throws
// std::runtime_error "Unsupported padding." for InvalidPadding, and
// std::invalid_argument for an input width of 0 bits.
uint32_t fnp_input_shift_24b_size(const Dense& input_shift, const Shape& input_shape, InputPadding padding,
                                  uint8_t input_bits);

}  // namespace v2
}  // namespace lumeq
