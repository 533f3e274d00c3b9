/*
 * Names IP generations and hardware versions, and picks the IP generation from the product byte
 * alone.
 */
#include "mapping/hw_version.h"

namespace lumeq {

const char* to_string(IpVersion version) {
  switch (version) {
    case IpVersion::v1: return "v1";
    case IpVersion::v2: return "v2";
    case IpVersion::wisp: return "wisp";
    default: return "none";
  }
}

std::string HwVersion::to_string() const {
  return std::to_string(vendor_id) + "." + std::to_string(product_id) + "." + std::to_string(major_rev) +
         "." + std::to_string(minor_rev);
}

IpVersion HwVersion::get_ip_version() const {
  switch (product_id) {
    // Product 0x00, which both Quill versions carry, also counts as v1; vendor and revisions are
    // ignored.
    case 0x00:
    case 0xA1: return IpVersion::v1;
    case 0xA2: return IpVersion::v2;
    case 0xB1: return IpVersion::wisp;
    default: return IpVersion::none;
  }
}

}  // namespace lumeq
