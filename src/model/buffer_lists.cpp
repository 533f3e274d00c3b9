// How long the lists are that a model buffer's layer records point at,
// read before FlatBuffers' verifier runs.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "model/buffer_format.h"

namespace lumeq {
namespace serialization {
namespace {

// The bytes of a buffer nothing has verified yet: every read is checked
// against its end, and whatever does not fit reads as absent.
class UnverifiedBytes {
 public:
  UnverifiedBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool holds(uint64_t at, uint64_t bytes) const { return at <= size_ && bytes <= size_ - at; }

  uint32_t word(uint64_t at) const {
    uint32_t value = 0;
    std::memcpy(&value, data_ + at, sizeof(value));
    return flatbuffers::EndianScalar(value);
  }

  uint16_t half(uint64_t at) const {
    uint16_t value = 0;
    std::memcpy(&value, data_ + at, sizeof(value));
    return flatbuffers::EndianScalar(value);
  }

  // Where the offset stored at `at` points; 0 (the buffer's start, never
  // a list or table) when it points nowhere inside.
  uint64_t follow(uint64_t at) const {
    if (!holds(at, 4)) {
      return 0;
    }
    const uint64_t target = at + word(at);
    return target < size_ && target != at ? target : 0;
  }

  // Where the field in vtable slot `slot` (the generated VT_ constants) of
  // the table at `table` points; 0 when the table or its vtable lies
  // outside, or the field is absent.
  uint64_t field(uint64_t table, uint16_t slot) const {
    if (table == 0 || !holds(table, 4)) {
      return 0;
    }
    const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(word(table));
    if (vtable < 0 || !holds(static_cast<uint64_t>(vtable), slot + 2) ||
        half(static_cast<uint64_t>(vtable)) < slot + 2) {
      return 0;
    }
    const uint16_t at = half(static_cast<uint64_t>(vtable) + slot);
    return at == 0 ? 0 : follow(table + at);
  }

  // The element count of the list of offsets at `list`; 0 when it does not
  // lie whole inside, which the verifier refuses before it walks any.
  uint64_t length(uint64_t list) const {
    if (list == 0 || !holds(list, 4)) {
      return 0;
    }
    const uint64_t count = word(list);
    return holds(list + 4, 4 * count) ? count : 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The lists of offsets a layer record reaches, by the fields leading to
// each from the record.
struct ListPath {
  const char* what;
  uint16_t slots[3];
  int depth;
};

constexpr ListPath kRecordLists[] = {
    {"Inbound layer names", {fb::LayerFlatBuffer::VT_INBOUNDS}, 1},
    {"Stored variables", {fb::LayerFlatBuffer::VT_VARIABLES}, 1},
    {"Parameter entries", {fb::LayerFlatBuffer::VT_PARAMS, fb::LayerParams::VT_DICT, fb::DictParams::VT_ENTRIES}, 3},
};

}  // namespace

void check_listed_lengths(const uint8_t* data, size_t size) {
  const UnverifiedBytes bytes(data, size);
  const uint64_t layers = bytes.field(bytes.follow(0), fb::Model::VT_LAYERS);
  const uint64_t records = bytes.length(layers);
  for (const ListPath& path : kRecordLists) {
    // Each element takes 4 bytes of a list of the writer, which gives every
    // record lists of its own.
    const uint64_t most = size / 4;
    uint64_t listed = 0;
    for (uint64_t i = 0; i < records; ++i) {
      uint64_t at = bytes.follow(layers + 4 + 4 * i);
      for (int step = 0; step < path.depth; ++step) {
        at = bytes.field(at, path.slots[step]);
      }
      listed += bytes.length(at);
      if (listed > most) {
        throw std::invalid_argument(exceeds_buffer_text(path.what, size));
      }
    }
  }
}

}  // namespace serialization
}  // namespace lumeq
