// The two-word configuration header in front of every configuration block.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping/hw_ident.h"
#include "program/dma_target.h"

namespace lumeq {
namespace dma {

// Largest payload of a block that is not XL: header and payload then fit in
// 16384 words.
constexpr uint32_t kMaxPlainBlockWords = 16382;

// Writes the two header words into out[0] and out[1]. `size` counts payload
// words (padding included); an XL header stores size / 16. Panics with the
// overflow message when the NP id or the size do not fit their fields.
void format_config_header(uint32_t* out, const hw::Ident& ident, Target target, uint32_t size, uint16_t address,
                          bool xl);

// True when a payload of `words` words needs an XL block.
bool config_block_size_needs_xl(uint32_t words);

// The low 16 bits of the first word of a configuration read answer. Throws
// std::invalid_argument for an empty answer.
uint32_t parse_config_read_size(const std::vector<uint32_t>& answer);

}  // namespace dma

// The header of a block that is not XL as one 64-bit value, word 0 in the low
// half: the form the program buffer stores.
uint64_t format_config_header_fb(const hw::Ident& ident, dma::Target target, uint32_t size, uint16_t address);

}  // namespace lumeq
