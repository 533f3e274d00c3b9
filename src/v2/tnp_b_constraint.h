// Whether a buffered temporal convolution (BufferTempConv or
// DepthwiseBufferTempConv) can run on v2 TNP-B neural processors.
#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// Checks the bit widths, the input size, the filters, the row width of the
// skip DMA that buffers the frames and the input-shift memory. Every broken
// rule is reported, in one status. Throws only for a layer that is not
// built or lacks the weights_bits parameter.
MappingStatus check_buffer_temp_conv_constraints(const HardwareConstraints& constraints, const Layer& layer);

// The same rules for a DepthwiseBufferTempConv layer, whose filters are its
// input channels.
MappingStatus check_depthwise_buffer_temp_conv_constraints(const HardwareConstraints& constraints,
                                                           const Layer& layer);

}  // namespace v2
}  // namespace lumeq
