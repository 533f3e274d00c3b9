#pragma once

#include <cstdint>

#include "mapping/hw_version.h"

namespace lumeq {

struct Mesh;

// Memory limits of a device's neural processors, derived from its mesh; the
// per-generation checks and recorders read them.
struct HardwareConstraints {
  uint32_t fnp3_sram_words = 0;  // FNP SRAM of a fully connected layer, 32-bit words
  uint32_t cnp_weight_words = 0;  // CNP weight memory (50-bit words on v1, 100-bit on v2)
  uint32_t max_input_width = 0;
  uint32_t max_input_height = 0;
  uint32_t max_input_channels = 0;
  uint32_t max_filters = 0;
  // Carried for the program format; nothing in the mapping reads them.
  uint32_t reserved_6 = 0;
  uint32_t reserved_7 = 0;
  uint32_t reserved_8 = 0;
  uint32_t reserved_9 = 0;
  uint32_t reserved_10 = 0;
  uint32_t input_sram_dual_buffer_words = 0;    // per buffer, 32-bit words
  uint32_t input_sram_single_buffer_words = 0;  // 32-bit words
  uint32_t fnp_input_words = 0;                 // 32-bit words
  uint32_t input_shift_words = 0;               // 24-bit words
  uint32_t stsram_32b_words = 0;                // Wisp TNP-R memories, as the mesh gives them
  uint32_t fsram_64b_words = 0;
  uint32_t tsram_51b_words = 0;
  uint32_t evsram_32b_words = 0;

  // The limits of a mesh served by the given generation: v1 and v2 from the
  // NP input and weight SRAM bytes, Wisp from its four TNP-R sizes; all zero
  // for any other generation.
  static HardwareConstraints from_mesh(IpVersion version, const Mesh& mesh);

  bool operator==(const HardwareConstraints& o) const;
  bool operator!=(const HardwareConstraints& o) const { return !(*this == o); }
};

}  // namespace lumeq
