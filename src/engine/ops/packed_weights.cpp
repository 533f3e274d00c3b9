#include "engine/ops/packed_weights.h"

#include "engine/ops/pack_cache.h"

namespace lumeq {
namespace ops {

PackedWeights::PackedWeights() : slots_(std::make_unique<Slots>()) {}
PackedWeights::~PackedWeights() = default;

}  // namespace ops
}  // namespace lumeq
