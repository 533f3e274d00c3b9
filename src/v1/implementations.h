#pragma once

#include "mapping/per_ip_hardware_backend.h"

namespace lumeq {
namespace v1 {

// The first generation's checker, memory sizer and recorders, as the
// IP-version backend makes them for a device whose product byte is 0x00 or
// 0xA1.
IpImplementations implementations();

}  // namespace v1
}  // namespace lumeq
