#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/hw_version.h"

namespace lumeq {

class Device;

// The limits under which a model is mapped on a device: the largest part of
// a convolution one CNP may compute, the HWPR loop-itself feature, and two
// hooks through which a subclass watches and steers the choice of neural
// processors. A copy shares the device and keeps the limits; a copy made as
// a plain MapConstraints has the default hooks.
class MapConstraints {
 public:
  // Throws std::invalid_argument for a null device or a device whose
  // hardware version names no known IP generation.
  explicit MapConstraints(const std::shared_ptr<Device>& device);
  MapConstraints(const MapConstraints&) = default;
  MapConstraints& operator=(const MapConstraints&) = default;
  virtual ~MapConstraints() = default;

  // Called with a layer's name when the placement of that layer starts.
  // Does nothing by default.
  virtual void next_layer_handler(const std::string& layer_name) const;
  // Chooses `count` neural processors of `type` among `available`. The
  // caller needs exactly `count` back; the default gives the first
  // min(count, available.size()) in their order.
  virtual std::vector<hw::Ident> select_nps(const std::vector<hw::Ident>& available, size_t count,
                                            hw::Type type) const;

  std::shared_ptr<Device> device() const { return device_; }
  IpVersion ip_version() const { return ip_version_; }

  uint32_t cnp_max_width() const { return cnp_max_width_; }
  uint32_t cnp_max_height() const { return cnp_max_height_; }
  uint32_t cnp_max_filters() const { return cnp_max_filters_; }
  uint32_t cnp_max_width_default() const { return cnp_max_width_default_; }
  uint32_t cnp_max_height_default() const { return cnp_max_height_default_; }
  uint32_t cnp_max_filters_default() const { return cnp_max_filters_default_; }
  bool hwpr_loopitself() const { return hwpr_loopitself_; }

  // Each refuses (std::invalid_argument, nothing changed) a value above its
  // default; 0 is accepted.
  void set_cnp_max_width(uint32_t value);
  void set_cnp_max_height(uint32_t value);
  void set_cnp_max_filters(uint32_t value);
  // Switching it on is refused unless the device is of IP v2.
  void set_hwpr_loopitself(bool enable);

 private:
  std::shared_ptr<Device> device_;
  IpVersion ip_version_ = IpVersion::none;
  uint32_t cnp_max_width_default_ = 0;
  uint32_t cnp_max_height_default_ = 0;
  uint32_t cnp_max_filters_default_ = 0;
  uint32_t cnp_max_width_ = 0;
  uint32_t cnp_max_height_ = 0;
  uint32_t cnp_max_filters_ = 0;
  bool hwpr_loopitself_ = false;
};

}  // namespace lumeq
