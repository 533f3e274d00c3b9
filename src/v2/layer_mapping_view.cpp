/*
 * Picks the skip-DMA store and load components out of a LayerMappingView and builds its source and
 * destination lists. store_as_source decides which of the two lists receives the stores.
 */
#include "v2/layer_mapping_view.h"

namespace lumeq {
namespace v2 {

namespace {

void append(std::vector<hw::Component>* to, const std::vector<hw::Component>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// The second output of a dual-output layer goes through a store channel.
bool dual_output_stored(const std::optional<MergeView>& merge) {
  return merge && merge->dual_output && !merge->dual_output_direct;
}

}  // namespace

const hw::Component* LayerMappingView::skipdma_store() const {
  // With two stores, the first is the main one. A single store is the main one unless the second
  // output is stored, in which case the single store belongs to that output.
  if (skipdma_stores.size() == 2 || (skipdma_stores.size() == 1 && !dual_output_stored(merge))) {
    return &skipdma_stores.front();
  }
  return nullptr;
}

const hw::Component* LayerMappingView::skipdma_store_dual_output() const {
  // A stored dual output takes the last store; with one store, that is the only one.
  if (dual_output_stored(merge) && !skipdma_stores.empty()) {
    return &skipdma_stores.back();
  }
  return nullptr;
}

const hw::Component* LayerMappingView::skipdma_load() const {
  return skipdma_loads.empty() ? nullptr : &skipdma_loads.front();
}

std::vector<hw::Component> LayerMappingView::sources() const {
  std::vector<hw::Component> list;
  for (const auto& inbound : inbound_components) {
    append(&list, inbound);
  }
  append(&list, skipdma_loads);
  if (store_as_source) {
    append(&list, skipdma_stores);
  }
  return list;
}

std::vector<hw::Component> LayerMappingView::destinations() const {
  std::vector<hw::Component> list;
  for (const auto& outbound : outbound_components) {
    append(&list, outbound);
  }
  if (!store_as_source) {
    append(&list, skipdma_stores);
  }
  return list;
}

}  // namespace v2
}  // namespace lumeq
