#pragma once

#include "mapping/per_ip_hardware_backend.h"

namespace lumeq {
namespace wisp {

// The Wisp edition's checker, memory sizer and recorders, as the IP-version
// backend makes them for a device whose product byte is 0xB1.
IpImplementations implementations();

}  // namespace wisp
}  // namespace lumeq
