#pragma once

#include <cstdint>
#include <tuple>

namespace lumeq {
namespace hw {

// Where a hardware component sits in the mesh.
struct Ident {
  uint8_t col = 0;      // column of the mesh node (1-based for NPs)
  uint8_t row = 0;      // row of the mesh node (1-based for NPs)
  uint8_t id = 0;       // index of the component inside its node
  uint8_t channel = 0;  // 0 for NPs; the channel (or channel count) of a skip DMA

  constexpr Ident() = default;
  constexpr Ident(uint8_t col, uint8_t row, uint8_t id, uint8_t channel = 0)
      : col(col), row(row), id(id), channel(channel) {}

  constexpr bool operator==(const Ident& o) const {
    return col == o.col && row == o.row && id == o.id && channel == o.channel;
  }
  constexpr bool operator!=(const Ident& o) const { return !(*this == o); }
  // Lexicographic on (col, row, id, channel): the order of every map and set
  // of idents and the tie-break of the mesh mapper.
  bool operator<(const Ident& o) const {
    return std::tie(col, row, id, channel) < std::tie(o.col, o.row, o.id, o.channel);
  }
  bool operator>(const Ident& o) const { return o < *this; }
  bool operator<=(const Ident& o) const { return !(o < *this); }
  bool operator>=(const Ident& o) const { return !(*this < o); }
};

// The HRC and the SCC blocks are addressed on the all-zero ident.
constexpr Ident HRC_IDENT{0, 0, 0, 0};

}  // namespace hw
}  // namespace lumeq
