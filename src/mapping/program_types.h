// Program-format types the per-generation recorders hand back, declared
// here so that the mapping interfaces do not depend on the program format's
// headers.
#pragma once

#include <cstdint>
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
// One register write of the program's EPG list: offset() and value().
struct RegisterValue;

}  // namespace fb

// EPG register writes, in the order they apply, as the program stores them.
using EpgList = std::vector<fb::RegisterValue>;

}  // namespace lumeq
