#pragma once

#include <memory>
#include <vector>

#include "mapping/backend_type.h"
#include "mapping/sequence.h"

namespace lumeq {

// The rule every finished mapping must follow: buffered temporal layers on
// hardware sit in a single hardware sequence, which has no skip connection.
// Throws std::runtime_error ("Cannot map layer '...'. ...") when broken.
void check_sequences(const std::vector<std::shared_ptr<Sequence>>& sequences, BackendType type);

// A sequence is given only the output of the sequence before it (the model
// input for the first) and runs its layers on that: a layer reading any other
// tensor from outside its sequence would be fed that one instead. Throws
// std::runtime_error ("Cannot map layer '...'. ...") naming the first layer,
// in sequence order, that reads another.
void check_sequence_inputs(const std::vector<std::shared_ptr<Sequence>>& sequences);

}  // namespace lumeq
