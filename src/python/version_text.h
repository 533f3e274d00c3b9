// How the module prints a hardware version: hexadecimal vendor and product,
// decimal revisions, as "BC.A1.003.009".
#pragma once

#include <cstdio>
#include <string>

#include "mapping/hw_version.h"

namespace lumeq {
namespace python {

inline std::string version_text(const HwVersion& v) {
  char text[128];
  std::snprintf(text, sizeof(text), "%02X.%02X.%03u.%03u", v.vendor_id, v.product_id,
                static_cast<unsigned>(v.major_rev), static_cast<unsigned>(v.minor_rev));
  return text;
}

}  // namespace python
}  // namespace lumeq
