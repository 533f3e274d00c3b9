// The limits FlatBuffers' verifier checks a model buffer under.
#include <algorithm>
#include <cstdint>

#include "model/buffer_format.h"

namespace lumeq {
namespace serialization {
namespace {

// The verifier's own table limit, kept as the least: no buffer that read
// before is refused for its tables.
constexpr uint64_t kDefaultMaxTables = 1000000;
// Fewer bytes than any table takes of a buffer that reaches each table
// once, as every buffer of the writer does: its offset to its vtable (4)
// and the offset that reaches it (4). Such a buffer of S bytes holds at
// most S / 8 tables; the writer's smallest record takes 88 bytes for its
// 4 tables.
constexpr uint64_t kLeastTableBytes = 8;

}  // namespace

// The verifier counts every table it enters, and a fixed count refused
// what the writer writes: 250,000 Concatenate layers are a million tables,
// a 40 MB buffer far below the format's 2 GiB. So the count grows with the
// buffer. It still bounds the verifier's work by the buffer's size when
// offsets reach one table many times, though check_listed_lengths has
// bounded that already: no list is walked for more entries in all than the
// buffer holds words, and every table has a fixed number of fields.
// The nesting depth stays at the verifier's 64: no table of the schema
// holds its own kind, and its deepest path is 7 tables (the model, a
// layer, its parameters, an older separable convolution, its convolution,
// its processing, its learning).
flatbuffers::Verifier::Options verifier_options(size_t size) {
  flatbuffers::Verifier::Options options;
  // Below 2^28: the verifier takes no buffer of 2 GiB.
  options.max_tables =
      static_cast<flatbuffers::uoffset_t>(std::max(kDefaultMaxTables, uint64_t{size} / kLeastTableBytes));
  return options;
}

}  // namespace serialization
}  // namespace lumeq
