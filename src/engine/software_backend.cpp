/*
 * Hands layers to software sequences, growing the last sequence when it already runs in software,
 * so that consecutive software layers share one sequence.
 */
#include "engine/software_backend.h"

#include "engine/sw_sequence.h"

namespace lumeq {

MappingStatusGroup SoftwareBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                        std::vector<std::shared_ptr<Sequence>>* sequences,
                                        std::shared_ptr<MapConstraints>) {
  if (!layers->empty()) {
    // The cast yields null when the last sequence belongs to another backend.
    auto last = sequences->empty() ? nullptr : std::dynamic_pointer_cast<sw::Sequence>(sequences->back());
    if (last) {
      last->add(*layers);
    } else {
      sequences->push_back(std::make_shared<sw::Sequence>(*layers));
    }
    layers->clear();
  }
  return MappingStatusGroup::success();
}

}  // namespace lumeq
