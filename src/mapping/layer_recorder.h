#pragma once

#include <memory>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/program_types.h"

namespace lumeq {

class Layer;

// The program records of mapped layers on one IP generation, and on-chip
// learning. A recorder reports failure by throwing.
class LayerRecorder {
 public:
  LayerRecorder() = default;
  LayerRecorder(const LayerRecorder&) = delete;
  LayerRecorder& operator=(const LayerRecorder&) = delete;
  virtual ~LayerRecorder() = default;

  // The layer's NP tracks. `sequence_first` is the first mappable layer of
  // the sequence, `next_pass_first` that of the next pass (null in the last
  // pass). For the NPs a pass leaves unused, `idents` lists the pass's
  // components and `unused_nps` is true; otherwise they are empty and false.
  virtual std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer& sequence_first,
                                                        std::shared_ptr<Layer> next_pass_first,
                                                        bool first_of_later_pass, bool last_of_earlier_pass,
                                                        const std::vector<hw::Ident>& idents, bool unused_nps,
                                                        bool pads_for_next) const = 0;
  virtual program::LearnRecordsPtr record_learning_layer(const Layer& layer, bool first_of_later_pass) const = 0;
  // Reads the learned weights back from the device into the layer's variables.
  virtual void sync_learning_vars(std::shared_ptr<Layer> layer) const = 0;
};

}  // namespace lumeq
