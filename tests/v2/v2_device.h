// A virtual second-generation device: an HRC, a mesh of CNPs, FNPs and
// TNP-Bs on two rows of four nodes, and skip DMAs, without hardware.
#pragma once

#include <memory>
#include <vector>

#include "mapping/fake_device.h"

namespace lumeq {
namespace v2_test {

// Per node: NPs 0 and 1 are CNPs, NP 2 a CNP or FNP2, NP 3 an FNP3 or
// TNP-B. `lut` gives every NP and the HRC a look-up table.
inline Mesh v2_mesh(bool lut = true, uint8_t columns = 4) {
  using T = hw::Type;
  std::vector<np::Info> nps;
  for (uint8_t col = 1; col <= columns; ++col) {
    for (uint8_t row = 1; row <= 2; ++row) {
      nps.emplace_back(hw::Ident(col, row, 0), std::set<T>{T::CNP1, T::CNP2}, lut);
      nps.emplace_back(hw::Ident(col, row, 1), std::set<T>{T::CNP1, T::CNP2}, lut);
      nps.emplace_back(hw::Ident(col, row, 2), std::set<T>{T::CNP1, T::CNP2, T::FNP2}, lut);
      nps.emplace_back(hw::Ident(col, row, 3), std::set<T>{T::FNP3, T::TNP_B}, lut);
    }
  }
  std::vector<np::Info> skip_dmas = {np::Info(hw::Ident(columns + 1, 1, 0, 4), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}),
                                     np::Info(hw::Ident(columns + 1, 2, 0, 4), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})};
  return Mesh(IpVersion::v2, hw::Ident(0, 0, 1), hw::Ident(0, 0, 2), np::Info::hrc(lut), nps, skip_dmas);
}

inline std::shared_ptr<Device> v2_device(bool lut = true) {
  return std::make_shared<testing::FakeDevice>(Proto_v2, v2_mesh(lut));
}

}  // namespace v2_test
}  // namespace lumeq
