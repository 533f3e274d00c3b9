// Conversion of quantized int32 outputs to floating point.
#pragma once

#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// (float) input * scales[c] in single precision, c the element's channel
// (last dimension). `input` int32 of any shape, `scales` float32 per channel.
std::shared_ptr<Dense> dequantize(const Dense& input, const Dense& scales);

}  // namespace ops
}  // namespace lumeq
