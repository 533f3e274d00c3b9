/*
 * Runs two checks over a finished list of sequences, each reporting a failure through
 * MappingStatus::layer_error. check_sequences collects the hardware sequences and looks for the
 * first temporal-buffer layer in them. If one exists, it allows only one hardware sequence and no
 * layer in that sequence with more than one inbound or outbound layer. check_sequence_inputs
 * records which sequence holds each layer, then walks the sequences in order. It accepts each
 * inbound source only from the same sequence, from the last layer of the sequence before, or from
 * outside every sequence when in the first sequence.
 */
#include "mapping/check_sequence.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "mapping/hw_basic_type.h"
#include "mapping/mapping_status.h"
#include "mapping/sequence_cuts.h"
#include "mapping/text_format.h"
#include "model/layer.h"

namespace lumeq {
namespace {

bool is_temporal_buffer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_B); }

bool has_skip_connection(const Layer& layer) {
  // Any layer with more than one inbound or outbound layer counts as a skip connection, including
  // a plain split or merge.
  return layer.inbound_layers().size() > 1 || layer.outbound_layers().size() > 1;
}

// The first layer of the sequence's first pass (of its first non-empty
// pass, should a pass be empty).
const Layer& first_layer(const Sequence& sequence) {
  // Empty passes are skipped, and a sequence with no layer at all throws instead of returning.
  for (const auto& pass : sequence.passes()) {
    if (!pass->layers.empty()) {
      return *pass->layers.front();
    }
  }
  throw std::runtime_error("A hardware sequence without layers cannot be checked.");
}

// Returns null for a sequence without layers, so the following sequence is then reported as
// receiving the model input.
const Layer* last_layer(const Sequence& sequence) {
  for (auto pass = sequence.passes().rbegin(); pass != sequence.passes().rend(); ++pass) {
    if (!(*pass)->layers.empty()) {
      return (*pass)->layers.back().get();
    }
  }
  return nullptr;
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
  // Without a temporal-buffer layer on hardware there is nothing to check.
  if (!first_temporal) {
    return;
  }
  // At least one hardware sequence exists here, since the temporal layer was found in one.
  const Sequence& first = *hardware.front();
  if (hardware.size() > 1) {
    // This error names the first layer of the first hardware sequence, not the temporal layer.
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

void check_sequence_inputs(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  std::unordered_map<const Layer*, size_t> sequence_of;
  for (size_t s = 0; s < sequences.size(); ++s) {
    for (const auto& pass : sequences[s]->passes()) {
      for (const auto& layer : pass->layers) {
        // emplace keeps the first index when a layer appears in more than one sequence.
        sequence_of.emplace(layer.get(), s);
      }
    }
  }
  const Layer* given = nullptr;  // the last layer of the sequence before
  for (size_t s = 0; s < sequences.size(); ++s) {
    for (const auto& pass : sequences[s]->passes()) {
      for (const auto& layer : pass->layers) {
        for (const auto& inbound : layer->inbound_layers()) {
          const Layer* source = tensor_source(inbound.get());
          const auto found = sequence_of.find(source);
          // Suppose sequences A = [a1, a2] and B = [b1]. b1 may read a2, the last layer of A, or
          // any layer of B, but reading a1 throws. A source outside every sequence passes only in
          // sequence 0.
          const bool read = found == sequence_of.end() ? s == 0 : found->second == s || source == given;
          if (!read) {
            const std::string receives = given ? "the output of '" + given->get_name() + "'" : "the model input";
            MappingStatus::layer_error(*layer, text::format("It reads '{}', but its sequence receives only {}.",
                                                            source->get_name(), receives))
                .throw_exception();
          }
        }
      }
    }
    // given changes only after the whole sequence is checked, so every layer of a sequence
    // compares against the previous sequence's last layer.
    given = last_layer(*sequences[s]);
  }
}

}  // namespace lumeq
