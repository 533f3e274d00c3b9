// Operation set-ups of the layers that process a stream of samples, one time
// step per call: the buffered temporal convolutions, the recurrent layer and
// the post-processing of the small edition.
//
// The frame buffer of a temporal convolution and the state of a recurrent
// layer live inside their operation and are made on its first call: a copy
// of the operation taken before that call keeps its own state, a copy taken
// after it shares the state. The operations change that state without a
// lock; a sequence holding them runs its samples one after the other, in
// order.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// BufferTempConv: the input pushed into a FIFO of the last "fifo_size"
// frames, the frames shifted by "input_shift" and convolved 1x1 with
// "weights" over all frames at once (saturated to "buffer_bits"), then the
// bias at "post_op_buffer_bits".
void set_buffer_temp_conv_operations(std::vector<Operation>* ops);

// DepthwiseBufferTempConv: as above with a per-channel weighted sum over the
// frames.
void set_dw_buffer_temp_conv_operations(std::vector<Operation>* ops);

// StatefulRecurrent, seven operations: input shift, "in_proj" projection,
// rescale by "new_state_scale"/"new_state_shift", the complex recurrence
// over the time steps, sub-sampling by "subsample", "out_proj" projection,
// bias at "buffer_bits". The state is (X, 1, "stateful_channels") int32 per
// part, X the first dimension of the layer's input; both are checked now.
void set_stateful_recurrent_operations(const Layer& layer, std::vector<Operation>* ops);

// WispPostProcessing: its first input rescaled to 16 bits by "input_scales"
// and "input_shift", compared with its second input against "threshold".
void set_wisp_post_processing_operations(std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
