// The IpImplementations row of one generation, made from its four classes.
#pragma once

#include <memory>
#include <type_traits>

#include "mapping/per_ip_hardware_backend.h"

namespace lumeq {

namespace detail {

// A checker or layer recorder takes the device and the hardware constraints,
// by pointer or by reference.
template <typename T>
std::unique_ptr<T> make_with_constraints(const Device* device, const HardwareConstraints* constraints) {
  if constexpr (std::is_constructible_v<T, const Device&, const HardwareConstraints*>) {
    return std::make_unique<T>(*device, constraints);
  } else {
    return std::make_unique<T>(*device, *constraints);
  }
}

}  // namespace detail

template <typename Checker, typename Sizer, typename IoRecorderT, typename LayerRecorderT>
IpImplementations ip_implementations_of() {
  IpImplementations impl;
  impl.make_checker = [](const Device* device, const HardwareConstraints* constraints) {
    return detail::make_with_constraints<Checker>(device, constraints);
  };
  impl.make_memory_sizer = [] { return std::make_unique<Sizer>(); };
  impl.make_io_recorder = [](const Device* device) { return std::make_unique<IoRecorderT>(*device); };
  impl.make_layer_recorder = [](const Device* device, const HardwareConstraints* constraints) {
    return detail::make_with_constraints<LayerRecorderT>(device, constraints);
  };
  return impl;
}

}  // namespace lumeq
