// The pooling steps of a layer's chain.
#pragma once

#include <optional>
#include <vector>

#include "engine/ops/pooling.h"
#include "engine/sw_node.h"
#include "layers/calculated_params.h"

namespace lumeq {
namespace sw {

// Appends max pooling with the geometry `pool` (copied now) over values
// saturated to `bits`; the window is read from the layer's "pool_size" or
// "pooling_width" and "pooling_height" at every call.
void set_max_pooling_op(std::vector<Operation>* ops, const PoolingCalculatedParams& pool, int bits);

// The windows the max pooling of `layer` with the geometry `pool` takes
// over an image of width x height pixels, the window read from the layer's
// parameters now as that operation reads it; nothing where the operation
// would refuse them (a window, stride or pad out of range), and where a
// window would read a pixel that a negative padding after the image leaves
// out (the operation runs those).
std::optional<ops::MaxPoolGeometry> max_pooling_geometry(const Layer& layer, const PoolingCalculatedParams& pool,
                                                         uint32_t width, uint32_t height);

// Appends the per-channel sum over all pixels, saturated to `bits`.
void set_global_average_pooling_op(std::vector<Operation>* ops, int bits);

// The pooling of a first-generation layer, by its "pool_type": Average is a
// global average pooling, Max a max pooling with `pool`, both at 20 bits.
void set_pooling_op_v1(const Layer& layer, std::vector<Operation>* ops, const PoolingCalculatedParams& pool);

}  // namespace sw
}  // namespace lumeq
