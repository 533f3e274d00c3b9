#pragma once

#include <cstdint>

namespace lumeq {
namespace dma {

// Where a configuration block goes inside the component it addresses.
enum class Target : uint32_t {
  Weights0 = 0,
  Weights1 = 1,
  InputShift = 2,
  Reserved3 = 3,
  Thresholds = 4,
  Variables = 5,
  FnpMemory = 6,
  NpRegisters = 7,
  HrcRegisters = 8,
  HrcSram = 9,
  MergeShift = 10,
  SkipDmaRegisters = 11,
  Lut = 12,
  TnpRRegisters = 13,
  Fsram = 14,
  Tsram = 15,
};

// The code the configuration header carries for a target (several targets
// share one); 0 for a value outside the enumeration.
uint32_t target_hardware_code(Target target);

// The TNP-R targets: their headers carry neither NP select nor HRC bit.
bool is_tnp_r_target(Target target);

}  // namespace dma
}  // namespace lumeq
