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

}  // namespace lumeq
