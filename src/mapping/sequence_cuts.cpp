#include "mapping/sequence_cuts.h"

#include "model/layer_params.h"

namespace lumeq {

const Layer* tensor_source(const Layer* layer) {
  while (layer->params()->layer_type() == LayerType::InputData) {
    const auto inbounds = layer->inbound_layers();
    if (inbounds.empty()) {
      break;
    }
    layer = inbounds.front().get();
  }
  return layer;
}

SequenceCuts::SequenceCuts(const std::vector<std::shared_ptr<Layer>>& layers) {
  const size_t count = layers.size();
  allowed_.resize(count + 1);
  for (size_t i = 0; i < count; ++i) {
    positions_.emplace(layers[i].get(), i);
  }
  // A layer at j reading the output of the layer at i (i = -1 for the model
  // input) forbids every cut after i + 1 up to j: a cut there is crossed
  // by a tensor that is not the output of the layer just before it. Counted
  // as differences, so the whole list costs one walk over its links.
  std::vector<int> forbidding(count + 2, 0);
  for (size_t j = 0; j < count; ++j) {
    for (const auto& inbound : layers[j]->inbound_layers()) {
      const size_t found = position(*tensor_source(inbound.get()));
      const size_t first_forbidden = found == count ? 1 : found + 2;
      if (first_forbidden <= j) {
        ++forbidding[first_forbidden];
        --forbidding[j + 1];
      }
    }
  }
  int crossing = 0;
  for (size_t q = 0; q <= count; ++q) {
    crossing += forbidding[q];
    allowed_[q] = crossing == 0;
  }
}

size_t SequenceCuts::position(const Layer& layer) const {
  const auto found = positions_.find(&layer);
  return found == positions_.end() ? allowed_.size() - 1 : found->second;
}

}  // namespace lumeq
