// Whether a chain of TNP-R layers fits the Wisp edition's TNP-R. Every
// violated limit is a failed status, never an exception; all failures of a
// layer are merged into one status.
#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace wisp {

// Most layers of the TNP-R family in one chain.
constexpr uint32_t kMaxChainLayers = 8;

// The whole chain that starts at the StatefulRecurrent layer `start`: each
// layer up to the first one that fails, the chain length, then the four
// memory sizes against the limits of `constraints`.
MappingStatus check_tnp_r_constraints(const HardwareConstraints& constraints, const Layer& start);

// The layer that ends a chain: a Dequantizer, or a WispPostProcessing of one
// channel and 3 to 128 time steps behind a StatefulRecurrent with unit
// output scale and no output shift.
MappingStatus check_post_processing_layer(const Layer& layer);

}  // namespace wisp
}  // namespace lumeq
