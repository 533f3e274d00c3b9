#include "mapping/check_sequence.h"

#include <stdexcept>

#include "mapping/hw_basic_type.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace {

bool is_temporal_buffer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_B); }

bool has_skip_connection(const Layer& layer) {
  return layer.inbound_layers().size() > 1 || layer.outbound_layers().size() > 1;
}

// The first layer of the sequence's first pass (of its first non-empty
// pass, should a pass be empty).
const Layer& first_layer(const Sequence& sequence) {
  for (const auto& pass : sequence.passes()) {
    if (!pass->layers.empty()) {
      return *pass->layers.front();
    }
  }
  throw std::runtime_error("A hardware sequence without layers cannot be checked.");
}

}  // namespace

void check_sequences(const std::vector<std::shared_ptr<Sequence>>& sequences, BackendType) {
  std::vector<const Sequence*> hardware;
  const Layer* first_temporal = nullptr;
  for (const auto& sequence : sequences) {
    if (sequence->backend() != BackendType::Hardware) {
      continue;
    }
    hardware.push_back(sequence.get());
    for (const auto& pass : sequence->passes()) {
      for (const auto& layer : pass->layers) {
        if (!first_temporal && is_temporal_buffer(*layer)) {
          first_temporal = layer.get();
        }
      }
    }
  }
  if (!first_temporal) {
    return;
  }
  const Sequence& first = *hardware.front();
  if (hardware.size() > 1) {
    MappingStatus::layer_error(first_layer(first),
                               "Model cannot have temporal layers with several hardware sequences.")
        .throw_exception();
  }
  for (const auto& pass : first.passes()) {
    for (const auto& layer : pass->layers) {
      if (has_skip_connection(*layer)) {
        MappingStatus::layer_error(*first_temporal,
                                   "Model cannot have both temporal layers and skip connections in a hardware "
                                   "sequence.")
            .throw_exception();
      }
    }
  }
}

}  // namespace lumeq
