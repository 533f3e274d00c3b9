/*
 * Reduces a list of mesh components to the span of columns they occupy, and widens one span to
 * cover another.
 */
#include "v2/mesh_columns.h"

#include <algorithm>
#include <stdexcept>

namespace lumeq {
namespace v2 {

ColumnRange column_range(const std::vector<hw::Component>& components) {
  if (components.empty()) {
    throw std::invalid_argument("Cannot route to or from an empty list of components.");
  }
  if (components.size() == 1 && components.front().type == hw::Type::HRC) {
    return {1, 1};
  }
  const auto by_column = [](const hw::Component& a, const hw::Component& b) { return a.ident.col < b.ident.col; };
  // Example: columns 3, 1 and 5 give 1 to 5, which packs as 0x0501.
  const auto [low, high] = std::minmax_element(components.begin(), components.end(), by_column);
  return {low->ident.col, high->ident.col};
}

ColumnRange join(const ColumnRange& a, const ColumnRange& b) {
  return {std::min(a.first, b.first), std::max(a.last, b.last)};
}

}  // namespace v2
}  // namespace lumeq
