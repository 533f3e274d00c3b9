// Where the layers of a model may be cut between two sequences. The model
// runs its sequences one after the other, each given only the output of the
// one before it (the model input for the first), and a layer whose inbound
// lies before its sequence is fed that tensor instead. A cut is therefore
// allowed only where every tensor read after it is the output of the last
// layer before it: never inside the span that a skip connection crosses.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "model/layer.h"

namespace lumeq {

class SequenceCuts {
 public:
  // `layers`: the layers to map, in model order; a layer read by them that
  // is not in the list stands for the model input.
  explicit SequenceCuts(const std::vector<std::shared_ptr<Layer>>& layers);

  // The index of `layer` in the list; size() when it is not there.
  size_t position(const Layer& layer) const;
  size_t size() const { return allowed_.size() - 1; }
  // Whether a sequence may end before the layer at `position` and the next
  // start there (position 0 and size() always may).
  bool allowed_at(size_t position) const { return position < allowed_.size() && allowed_[position]; }

 private:
  std::unordered_map<const Layer*, size_t> positions_;
  std::vector<bool> allowed_;
};

// The layer whose output stands for `layer`'s: an InputData layer fed by
// another layer passes that layer's output on.
const Layer* tensor_source(const Layer* layer);

}  // namespace lumeq
