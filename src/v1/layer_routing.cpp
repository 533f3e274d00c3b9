#include "v1/layer_routing.h"

namespace lumeq {
namespace v1 {
namespace {

void append(std::vector<hw::Component>* to, const std::vector<hw::Component>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

}  // namespace

std::vector<hw::Component> LayerRouting::source_components() const {
  std::vector<hw::Component> all;
  for (const auto& list : sources) {
    append(&all, list);
  }
  append(&all, skipdma_loads);
  if (skipdma) {
    append(&all, skipdma_stores);
  }
  return all;
}

std::vector<hw::Component> LayerRouting::destination_components() const {
  std::vector<hw::Component> all;
  for (const auto& list : destinations) {
    append(&all, list);
  }
  if (!skipdma) {
    append(&all, skipdma_stores);
  }
  return all;
}

}  // namespace v1
}  // namespace lumeq
