#pragma once

#include <set>
#include <utility>

#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"

namespace lumeq {
namespace np {

// One component of a mesh: where it is, the types it can act as and whether
// it has an activation look-up table.
struct Info {
  hw::Ident ident;
  std::set<hw::Type> types;
  bool has_lut = false;

  Info() = default;
  Info(const hw::Ident& ident, std::set<hw::Type> types, bool has_lut = false)
      : ident(ident), types(std::move(types)), has_lut(has_lut) {}

  // The HRC of a mesh: the all-zero ident and the single type HRC.
  static Info hrc(bool has_lut) { return Info(hw::HRC_IDENT, {hw::Type::HRC}, has_lut); }

  bool supports(hw::Type type) const { return types.count(type) != 0; }

  bool operator==(const Info& o) const { return ident == o.ident && types == o.types && has_lut == o.has_lut; }
  bool operator!=(const Info& o) const { return !(*this == o); }
};

}  // namespace np
}  // namespace lumeq
