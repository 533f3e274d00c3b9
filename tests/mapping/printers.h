// Readable test failure output for the mapping value types.
#pragma once

#include <ostream>

#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"

namespace lumeq {
namespace hw {

inline void PrintTo(const Ident& ident, std::ostream* os) {
  *os << "(" << int(ident.col) << ", " << int(ident.row) << ", " << int(ident.id) << ", " << int(ident.channel)
      << ")";
}

inline void PrintTo(Type type, std::ostream* os) { *os << to_string(type); }

}  // namespace hw
}  // namespace lumeq
