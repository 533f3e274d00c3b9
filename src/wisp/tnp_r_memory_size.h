// Words a chain of TNP-R layers needs in each of the four TNP-R memories,
// counted from the chain's first StatefulRecurrent layer. Each call walks
// the chain again; the layers are only read.
#pragma once

#include <cstdint>

#include "model/layer.h"

namespace lumeq {
namespace wisp {

// Projection weights, in 64-bit words (eight int8 weights to a word).
uint32_t get_tnpr_fsram_64b_size(const Layer& start);
// State-update, output and input-shift entries, in 51-bit words.
uint32_t get_tnpr_tsram_51b_size(const Layer& start);
// Chain input and layer inputs packed by their widths, in 32-bit words.
uint32_t get_tnpr_evsram_32b_size(const Layer& start);
// State of the layers and of the post-processing stage, in 32-bit words.
uint32_t get_tnpr_stsram_32b_size(const Layer& start);

}  // namespace wisp
}  // namespace lumeq
