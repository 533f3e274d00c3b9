/*
 * Derives a HardwareConstraints from a device mesh and compares two of them field by field.
 * from_mesh decides by generation first. Wisp copies its four TNP-R sizes. v1 and v2 scale the NP
 * weight and input SRAM bytes into word counts and fill fixed limits. Every other generation keeps
 * the default zeros. Equality ties every field into one tuple, so a field added to the struct
 * counts in == only once it is also listed in fields().
 */
#include "mapping/hardware_constraints.h"

#include <tuple>

#include "mapping/mesh.h"

namespace lumeq {
namespace {

// Multiplies before dividing, in 64 bits, so the fraction is not lost to integer division. The
// result is then truncated to 32 bits.
uint32_t scaled(uint64_t value, uint64_t multiplier, uint64_t divisor) {
  return static_cast<uint32_t>(value * multiplier / divisor);
}

auto fields(const HardwareConstraints& c) {
  return std::tie(c.fnp3_sram_words, c.cnp_weight_words, c.max_input_width, c.max_input_height,
                  c.max_input_channels, c.max_filters, c.reserved_6, c.reserved_7, c.reserved_8, c.reserved_9,
                  c.reserved_10, c.input_sram_dual_buffer_words, c.input_sram_single_buffer_words,
                  c.fnp_input_words, c.input_shift_words, c.stsram_32b_words, c.fsram_64b_words, c.tsram_51b_words,
                  c.evsram_32b_words);
}

}  // namespace

HardwareConstraints HardwareConstraints::from_mesh(IpVersion version, const Mesh& mesh) {
  HardwareConstraints c;
  const SramSize& sram = mesh.np_sram_size;
  // Wisp returns early, so its v1/v2 fields stay zero; likewise a v1 or v2 mesh leaves the four
  // TNP-R fields at zero.
  if (version == IpVersion::wisp) {
    c.stsram_32b_words = sram.stsram_32b_size;
    c.fsram_64b_words = sram.fsram_64b_size;
    c.tsram_51b_words = sram.tsram_51b_size;
    c.evsram_32b_words = sram.evsram_32b_size;
    return c;
  }
  if (version != IpVersion::v1 && version != IpVersion::v2) {
    return c;
  }
  const bool v1 = version == IpVersion::v1;
  const uint32_t weights = sram.weight_bytes;
  const uint32_t inputs = sram.input_bytes;
  // Example: 1000 weight bytes give 250 words, then 250 * 48 / 50 = 240 FNP3 words. CNP weights
  // come to 1000 * 8 / 50 = 160 on v1 and 1000 * 8 / 100 = 80 on v2.
  c.fnp3_sram_words = scaled(weights / 4, 48, 50);
  c.cnp_weight_words = scaled(weights, 8, v1 ? 50 : 100);
  c.max_input_width = 4096;
  c.max_input_height = 4096;
  c.max_input_channels = 2048;
  c.max_filters = 2048;
  c.reserved_6 = v1 ? 32 : 64;
  c.reserved_7 = 256;
  c.reserved_8 = v1 ? 2048 : 1536;
  c.reserved_9 = 512;
  c.reserved_10 = v1 ? 504 : 0;
  // Dual buffering splits the input SRAM in two, so each buffer gets half the single-buffer words:
  // 4096 bytes give 512 per buffer and 1024 single.
  c.input_sram_dual_buffer_words = inputs / 8;
  c.input_sram_single_buffer_words = inputs / 4;
  c.fnp_input_words = inputs / 4;
  c.input_shift_words = v1 ? 0 : 256;
  return c;
}

bool HardwareConstraints::operator==(const HardwareConstraints& o) const { return fields(*this) == fields(o); }

}  // namespace lumeq
