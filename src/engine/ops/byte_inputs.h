// The engine's own entry points to the convolution and the matrix product,
// which also take a narrow layer output as bytes, as it is, instead of a
// widened int32 copy: the byte forms are where the engine's speed on 4- and
// 8-bit activations comes from. The public kernels of conv2d.h and matmul.h
// keep their int32 operand contracts. Internal header.
#pragma once

#include <memory>

#include "engine/ops/conv2d.h"
#include "engine/ops/matmul.h"

namespace lumeq {
namespace ops {
namespace byte_inputs {

// As ops::conv2d_v2; an input of TensorType uint8 is read as unsigned bytes.
std::shared_ptr<Dense> conv2d_v2(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, int buffer_bits,
                                 PackedWeights* packs = nullptr,
                                 const PostProcess* post = nullptr);

// As ops::matmul; an `a` of int8 or uint8 is read as signed or unsigned
// bytes. Other types of `a` or `b` raise std::runtime_error.
std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b, MatmulColumns* columns,
                              const EpiloguePlan* plan = nullptr, TensorType type = TensorType::int32);

}  // namespace byte_inputs
}  // namespace ops
}  // namespace lumeq
