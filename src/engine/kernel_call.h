// The main kernel of a layer as a fused tail can start from it.
#pragma once

#include <functional>
#include <memory>

#include "engine/ops/conv2d.h"
#include "model/layer.h"

namespace lumeq {
namespace sw {

// A layer's main kernel, as its node runs it (post null), or with the
// post-processing of the rest of its chain done as it writes (null when
// the kernel cannot take it, see ops::PostProcess). It keeps its own packed
// weights.
using KernelCall =
    std::function<std::shared_ptr<const Dense>(const Dense& input, const Layer& layer, const ops::PostProcess* post)>;

}  // namespace sw
}  // namespace lumeq
