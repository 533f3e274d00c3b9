// The pooling steps of a layer's chain.
#pragma once

#include <vector>

#include "engine/sw_node.h"
#include "layers/calculated_params.h"

namespace lumeq {
namespace sw {

// Appends max pooling with the geometry `pool` (copied now) over values
// saturated to `bits`; the window is read from the layer's "pool_size" or
// "pooling_width" and "pooling_height" at every call.
void set_max_pooling_op(std::vector<Operation>* ops, const PoolingCalculatedParams& pool, int bits);

// Appends the per-channel sum over all pixels, saturated to `bits`.
void set_global_average_pooling_op(std::vector<Operation>* ops, int bits);

// The pooling of a first-generation layer, by its "pool_type": Average is a
// global average pooling, Max a max pooling with `pool`, both at 20 bits.
void set_pooling_op_v1(const Layer& layer, std::vector<Operation>* ops, const PoolingCalculatedParams& pool);

}  // namespace sw
}  // namespace lumeq
