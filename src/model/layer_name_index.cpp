/*
 * Maps each name in a model's layer list to its first position, and remembers per prefix runs of
 * numbered names already found taken. appended and removed_last patch the map in place while it is
 * current; find rebuilds it from the list once a rename has marked it stale. The keys view the
 * names the layers themselves hold, so every listed layer must be a LayerImpl that stays alive
 * while its entry exists.
 */
#include "model/layer_name_index.h"

#include "model/layer_impl.h"

namespace lumeq {
namespace {

std::string_view name_of(const Layer& layer) { return static_cast<const LayerImpl&>(layer).name(); }

}  // namespace

size_t LayerNameIndex::find(const std::vector<std::shared_ptr<Layer>>& layers, std::string_view name) {
  if (stale_) {
    rebuild(layers);
  }
  const auto found = first_.find(name);
  return found == first_.end() ? npos : found->second;
}

std::string LayerNameIndex::free_name(const std::vector<std::shared_ptr<Layer>>& layers, const std::string& prefix,
                                      size_t start) {
  size_t from = start;
  size_t n = start;
  const auto known = taken_.find(prefix);
  // A remembered run is reused only when start falls inside it: with "conv" runs [1, 4), start 2
  // resumes at conv_4, while start 7 searches from 7 afresh.
  if (known != taken_.end() && known->second.first <= start && start < known->second.second) {
    from = known->second.first;
    n = known->second.second;
  }
  std::string candidate = prefix + "_" + std::to_string(n);
  while (find(layers, candidate) != npos) {
    candidate = prefix + "_" + std::to_string(++n);
  }
  taken_[prefix] = {from, n};
  return candidate;
}

void LayerNameIndex::appended(const std::vector<std::shared_ptr<Layer>>& layers) {
  if (!stale_) {
    // A name listed already keeps its first position.
    first_.emplace(name_of(*layers.back()), layers.size() - 1);
  }
}

void LayerNameIndex::removed_last(const std::vector<std::shared_ptr<Layer>>& layers, const Layer& removed) {
  // The removed layer's number is free again.
  taken_.clear();
  if (stale_) {
    return;
  }
  const auto found = first_.find(name_of(removed));
  // The list has already shrunk, so the removed layer sat at layers.size(); an entry pointing
  // earlier belongs to an older layer of the same name and stays.
  if (found != first_.end() && found->second == layers.size()) {
    first_.erase(found);
  }
}

void LayerNameIndex::rebuild(const std::vector<std::shared_ptr<Layer>>& layers) {
  first_.clear();
  taken_.clear();
  first_.reserve(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    first_.emplace(name_of(*layers[i]), i);
  }
  stale_ = false;
}

}  // namespace lumeq
