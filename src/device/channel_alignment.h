// The small edition moves dense tensors with every row of channels filling
// whole 32-bit words: inputs are widened with zero channels, outputs trimmed.
#pragma once

#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace conversion {

// Dimension 2 rounded up to a multiple of 4 / element_bytes (1-byte elements
// to 4, 2-byte to 2); shapes of fewer than three dimensions, and elements of
// 3 bytes or more, unchanged.
Shape get_aligned_shape(const Shape& shape, unsigned long element_bytes);
// Dimension 2 replaced by `channels` when that is smaller.
Shape get_unaligned_shape(const Shape& shape, unsigned int channels);
// The input with its channels aligned: the input itself (not owned) when
// already aligned, else a new zero-padded copy of the same type and layout.
// Panics "Unsupported Tensor type" for an unknown element type.
std::shared_ptr<const Dense> align_channels_to_32b(const Dense* input);
// The first `channels` channels of an aligned dense tensor: the input itself
// when nothing is removed (always for 4-byte elements), else a new tensor.
// Panics "Input must be a Dense tensor." or "Unsupported Tensor type".
std::unique_ptr<Tensor> unaligned_channels_from_32b(std::unique_ptr<Tensor> input, unsigned int channels);

}  // namespace conversion
}  // namespace lumeq
