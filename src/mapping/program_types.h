// Program-format types the per-generation recorders hand back, declared
// here so that the mapping interfaces do not depend on the program format's
// headers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lumeq {
namespace program {

// The hardware program of one layer (its NP tracks).
class Record;
// The three learning records of a learning layer.
struct LearnRecordsPtr;

}  // namespace program

namespace fb {

// Kind of a program input or output (0: dense; other values: event kinds),
// as the program buffer schema enumerates it.
enum IoType : int8_t;

}  // namespace fb

// EPG register writes: (register offset, value), in the order they apply.
using EpgList = std::vector<std::pair<uint32_t, uint32_t>>;

}  // namespace lumeq
