/*
 * Returns each IP generation's constant SRAM sizes, all zero for any generation the switch does
 * not list.
 */
#include "mapping/sram_size.h"

namespace lumeq {

SramSize SramSize::for_ip(IpVersion version) {
  switch (version) {
    case IpVersion::v1: return SramSize_v1;
    case IpVersion::v2: return SramSize_v2;
    case IpVersion::wisp: return SramSize_wisp;
    default: return SramSize{};
  }
}

}  // namespace lumeq
