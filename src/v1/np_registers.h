// The register image of a first-generation convolution (CNP) or fully
// connected (FNP) neural processor, the configuration-DMA targets of
// first-generation program blocks, and the field writers the image
// builders share.
#pragma once

#include <cstdint>
#include <vector>

#include "program/dma_target.h"
#include "program/register_field.h"

namespace lumeq {
namespace v1 {

// Words of an NP register image, always written as one NpRegisters block at
// address 0.
constexpr uint32_t kNpRegisterWords = 50;

// Where first-generation blocks go inside an NP (or the HRC).
namespace target {
constexpr dma::Target Weights = dma::Target::Weights0;      // CNP weight memory
constexpr dma::Target Thresholds = dma::Target::Thresholds;  // CNP thresholds and activation steps
constexpr dma::Target FnpRam = dma::Target::FnpMemory;      // FNP memory image (FNP3)
constexpr dma::Target NpRegisters = dma::Target::NpRegisters;
constexpr dma::Target HrcRegisters = dma::Target::HrcRegisters;
constexpr dma::Target HrcSram = dma::Target::HrcSram;  // one HRC SRAM, at address 40
}  // namespace target

// The image every NP starts from: all words 0 except words 6, 12, 13 and 37.
std::vector<uint32_t> default_np_regs();

// Writes `value` into the field of word `word` of the image, with the
// overflow check of set_field.
void set_np_field(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, uint32_t value);
// Writes a one-bit field.
void set_np_flag(std::vector<uint32_t>* regs, uint32_t word, uint32_t bit, bool on);
// Writes `value` as a two's-complement field of field.width bits; panics
// "%d cannot fit in a %d bits signed integer." when it is out of range.
void set_np_signed_field(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, int32_t value);
// Bits field.position .. + width - 1 of word `word`.
uint32_t get_np_field(const std::vector<uint32_t>& regs, uint32_t word, const RegDetail& field);

}  // namespace v1
}  // namespace lumeq
