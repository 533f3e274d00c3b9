// The hardware programs of a mapped model, decoded with the test-only
// program decoder, each with the sequence it belongs to.
#pragma once

#include <memory>
#include <vector>

#include "common/program_decoder.h"
#include "mapping/sequence.h"
#include "model/model.h"

namespace lumeq {
namespace testing {

struct DecodedSequence {
  std::shared_ptr<Sequence> sequence;
  decoded::Program program;
};

// Every hardware sequence's program; throws std::runtime_error (naming the
// sequence) for a program that does not decode or whose passes are not the
// sequence's.
inline std::vector<DecodedSequence> decoded_sequences(Model& model) {
  std::vector<DecodedSequence> out;
  for (const auto& sequence : model.sequences()) {
    if (sequence->backend() != BackendType::Hardware) continue;
    const ByteView bytes = sequence->program();
    try {
      out.push_back({sequence, decoded::decode_program(bytes.data, bytes.size)});
    } catch (const std::exception& e) {
      throw std::runtime_error(sequence->name() + ": " + e.what());
    }
    if (out.back().program.passes.size() != sequence->passes().size()) {
      throw std::runtime_error(sequence->name() + ": pass count differs from the sequence's");
    }
  }
  return out;
}

}  // namespace testing
}  // namespace lumeq
