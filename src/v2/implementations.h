#pragma once

#include "mapping/per_ip_hardware_backend.h"

namespace lumeq {
namespace v2 {

// The second generation's checker, memory sizer and recorders, and its FNP
// input padding rule, as the IP-version backend makes them for a device
// whose product byte is 0xA2.
IpImplementations implementations();

}  // namespace v2
}  // namespace lumeq
