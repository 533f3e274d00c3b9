/*
 * Holds the limits for mapping onto one device. The constructor reads the device's hardware
 * version once and sets the CNP width, height and filter limits of its IP generation as both the
 * default and the current values. The setters can then only keep or lower a current value. The
 * default hooks do nothing, or take NPs in the order given.
 */
#include "mapping/map_constraints.h"

#include <algorithm>
#include <stdexcept>

#include "device/device.h"
#include "mapping/text_format.h"

namespace lumeq {
namespace {

struct CnpLimits {
  uint32_t width;
  uint32_t height;
  uint32_t filters;
};

// Largest convolution part one CNP computes, per IP generation.
CnpLimits default_cnp_limits(const HwVersion& version) {
  // Wisp gets all-zero limits, so there each setter accepts only 0. A Quill_v2 device gets 504
  // filters and other v1 devices get 512. Any other generation throws before any member is set.
  switch (version.get_ip_version()) {
    case IpVersion::v1: return {32, 256, version == Quill_v2 ? 504u : 512u};
    case IpVersion::v2: return {64, 256, 512};
    case IpVersion::wisp: return {0, 0, 0};
    default: throw std::invalid_argument("Unsupported IP version in MapConstraints constructor.");
  }
}

// The field is written only after the check, so a refused value leaves the old limit. For example,
// a default of 504 and a value of 510 throw "CNP max filters should be <= 504. Receives 510."
void store_limit(uint32_t* field, uint32_t value, uint32_t limit, const char* refusal) {
  if (value > limit) {
    throw std::invalid_argument(text::format(refusal, limit, value));
  }
  *field = value;
}

}  // namespace

MapConstraints::MapConstraints(const std::shared_ptr<Device>& device) : device_(device) {
  if (!device_) {
    throw std::invalid_argument("Invalid device passed to MapConstraints.");
  }
  const HwVersion version = device_->version();
  const CnpLimits limits = default_cnp_limits(version);
  ip_version_ = version.get_ip_version();
  cnp_max_width_default_ = cnp_max_width_ = limits.width;
  cnp_max_height_default_ = cnp_max_height_ = limits.height;
  cnp_max_filters_default_ = cnp_max_filters_ = limits.filters;
}

void MapConstraints::next_layer_handler(const std::string& /*layer_name*/) const {}

std::vector<hw::Ident> MapConstraints::select_nps(const std::vector<hw::Ident>& available, size_t count,
                                                  hw::Type /*type*/) const {
  // Clamped, so a short list yields fewer: asking for 3 with 2 available returns those 2.
  const size_t taken = std::min(count, available.size());
  return std::vector<hw::Ident>(available.begin(), available.begin() + static_cast<std::ptrdiff_t>(taken));
}

void MapConstraints::set_cnp_max_width(uint32_t value) {
  store_limit(&cnp_max_width_, value, cnp_max_width_default_, "CNP max width should be <= {}. Receives {}.");
}

void MapConstraints::set_cnp_max_height(uint32_t value) {
  store_limit(&cnp_max_height_, value, cnp_max_height_default_, "CNP max height should be <= {}. Receives {}.");
}

void MapConstraints::set_cnp_max_filters(uint32_t value) {
  store_limit(&cnp_max_filters_, value, cnp_max_filters_default_, "CNP max filters should be <= {}. Receives {}.");
}

void MapConstraints::set_hwpr_loopitself(bool enable) {
  // Switching it off is accepted on any generation.
  if (enable && ip_version_ != IpVersion::v2) {
    throw std::invalid_argument("HWPR NP loopitself feature is only supported for IP v2.");
  }
  hwpr_loopitself_ = enable;
}

}  // namespace lumeq
