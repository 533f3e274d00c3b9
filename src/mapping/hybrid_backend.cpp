#include "mapping/hybrid_backend.h"

#include <algorithm>

#include "mapping/graph_utils.h"
#include "mapping/hw_basic_type.h"
#include "mapping/sequence.h"
#include "mapping/sequence_cuts.h"
#include "model/backends.h"

namespace lumeq {
namespace {

// Has the hardware map what it can from the front of `layers` into a
// sequence that ends where a cut is allowed; true when it added one. A
// sequence that would end elsewhere is dropped, and the hardware is offered
// the run up to the last allowed cut within it, until none is left.
bool map_on_hardware(Backend& hardware, const SequenceCuts& cuts, LayerList* layers,
                     std::vector<std::shared_ptr<Sequence>>* sequences,
                     const std::shared_ptr<MapConstraints>& constraints, GraphFacts& graph) {
  const size_t start = cuts.position(*layers->front());
  size_t offered = layers->size();
  while (offered > 0) {
    LayerList run(layers->begin(), layers->begin() + static_cast<std::ptrdiff_t>(offered));
    const size_t before = sequences->size();
    // Its failures are dropped: a layer the hardware cannot take is not an
    // error here.
    hardware.map_part(&run, sequences, constraints, graph);
    if (sequences->size() == before) {
      return false;
    }
    LayerList remaining = run;
    remaining.insert(remaining.end(), layers->begin() + static_cast<std::ptrdiff_t>(offered), layers->end());
    const size_t end = remaining.empty() ? cuts.size() : cuts.position(*remaining.front());
    if (cuts.allowed_at(end)) {
      *layers = std::move(remaining);
      return true;
    }
    sequences->pop_back();
    // A hardware sequence never ends on a merge-type layer, whose work its
    // consumer carries out: a run ending on one is not worth offering.
    size_t cut = std::min(end, start + offered);
    offered = 0;
    while (cut-- > start + 1) {
      if (cuts.allowed_at(cut) && !(*layers)[cut - start - 1]->is_mappable_on(hw::BasicType::Merge)) {
        offered = cut - start;
        break;
      }
    }
  }
  return false;
}

}  // namespace

MappingStatusGroup HybridBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                      std::vector<std::shared_ptr<Sequence>>* sequences,
                                      std::shared_ptr<MapConstraints> constraints) {
  // The links of the model stay as they are while it is mapped: what the
  // queries learn about it serves every run offered to the hardware.
  GraphFacts graph;
  const std::shared_ptr<Backend> hardware = get_backend(BackendType::Hardware);
  const std::shared_ptr<Backend> software = get_backend(BackendType::Software);
  const SequenceCuts cuts(*layers);
  while (!layers->empty()) {
    // Where a sequence may not start, the CPU goes on: consecutive groups
    // join the same software sequence.
    if (cuts.allowed_at(cuts.position(*layers->front())) &&
        map_on_hardware(*hardware, cuts, layers, sequences, constraints, graph)) {
      continue;
    }
    const LayerList group = get_layers_to_map_together(*layers);
    LayerList to_software = group;
    const MappingStatusGroup result = software->map(&to_software, sequences, nullptr);
    if (result.failed) {
      return result;
    }
    for (const auto& layer : group) {
      const auto found = std::find(layers->begin(), layers->end(), layer);
      if (found != layers->end()) {
        layers->erase(found);
      }
    }
  }
  return MappingStatusGroup::success();
}

}  // namespace lumeq
