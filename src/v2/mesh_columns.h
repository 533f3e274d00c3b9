// How v2 registers name a set of mesh components: a range of columns, or a
// single NP by its row, column and one-hot id.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping/hw_component.h"

namespace lumeq {
namespace v2 {

struct ColumnRange {
  uint8_t first = 0;
  uint8_t last = 0;

  // first in bits 0..7, last in bits 8..15.
  uint32_t packed() const { return first | (uint32_t{last} << 8); }
};

// The smallest and largest column of the list; a list of exactly one HRC
// component is column 1 to 1. Throws std::invalid_argument for an empty list.
ColumnRange column_range(const std::vector<hw::Component>& components);

// The range covering both.
ColumnRange join(const ColumnRange& a, const ColumnRange& b);

// Row in bits 0..7 and column in bits 8..15.
inline uint32_t row_column(const hw::Ident& ident) { return ident.row | (uint32_t{ident.col} << 8); }

}  // namespace v2
}  // namespace lumeq
