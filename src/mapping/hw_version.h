#pragma once

#include <cstdint>
#include <string>

namespace lumeq {

// IP generation carried by a device.
enum class IpVersion : int32_t {
  none = 0,
  v1 = 1,
  v2 = 2,
  wisp = 3,
};

// "v1", "v2", "wisp", or "none" for any other value.
const char* to_string(IpVersion version);

// The four-byte hardware version a device reports.
struct HwVersion {
  uint8_t vendor_id = 0;
  uint8_t product_id = 0;
  uint8_t major_rev = 0;
  uint8_t minor_rev = 0;

  // The four bytes as decimal numbers joined by ".".
  std::string to_string() const;
  // The IP generation selected by product_id (none when unknown).
  IpVersion get_ip_version() const;

  bool operator==(const HwVersion& o) const {
    return vendor_id == o.vendor_id && product_id == o.product_id && major_rev == o.major_rev &&
           minor_rev == o.minor_rev;
  }
  bool operator!=(const HwVersion& o) const { return !(*this == o); }
};

// Hardware versions with a name of their own.
constexpr HwVersion Quill_v1{0xBC, 0x00, 0x00, 0x01};
constexpr HwVersion Quill_v2{0xBC, 0x00, 0x00, 0x02};
constexpr HwVersion Tandem_v1{0xBC, 0xA1, 0x03, 0x06};
constexpr HwVersion KX400_v1{0xBC, 0xA1, 0x03, 0x09};
constexpr HwVersion Proto_v2{0xBC, 0xA2, 0x01, 0x00};
constexpr HwVersion Wisp_FPGA{0xBC, 0xB1, 0x01, 0x00};

}  // namespace lumeq
