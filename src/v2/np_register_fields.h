// The register image of a second-generation neural processor and its named
// bit fields, with the small bit writers every v2 register builder uses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "program/register_field.h"

namespace lumeq {
namespace v2 {

// The configuration of one NP: exactly kNpRegisterWords words; word n is at
// byte offset 4n of the configuration block payload.
using NpRegisters = std::vector<uint32_t>;
constexpr uint32_t kNpRegisterWords = 64;

// Named fields of the register image. The word each one lives in is given
// beside it; a name's register number is the hardware's and is not always
// the word index.
constexpr RegDetail REG4_IB_CH_GRP_EN{10, 1};     // word 3
constexpr RegDetail REG4_EN_ACT{15, 1};           // word 3
constexpr RegDetail REG4_NP_NUM{16, 8};           // word 3
constexpr RegDetail REG5_CPKSRAM_SIZE{0, 16};     // word 4
constexpr RegDetail REG8_II_SIZE{0, 11};          // word 8
constexpr RegDetail REG8_II_OFFSET{12, 3};        // word 8
constexpr RegDetail REG8_JJ_SIZE{16, 11};         // word 8
constexpr RegDetail REG8_JJ_OFFSET{28, 3};        // word 8
constexpr RegDetail REG9_I_ORIG_CUT{0, 12};       // word 9
constexpr RegDetail REG11_CHCONT_SIZE{12, 18};    // word 11
constexpr RegDetail CNP2_TF_TOTAL{0, 11};         // word 21
constexpr RegDetail CNP3_CH_ORIG_CUT{0, 12};      // word 22
constexpr RegDetail CNP3_CH_SIZE_CUT{16, 10};     // word 22
constexpr RegDetail CNP8_CPK_CHCONT_SIZE{16, 16};  // word 28
constexpr RegDetail PR1_FNP_MODE{1, 1};           // word 32
constexpr RegDetail PR1_IB_CH_GRP_EN{10, 1};      // word 32
constexpr RegDetail PR1_SP_MAXPOOLING{11, 1};     // word 32
constexpr RegDetail PR1_I_ORIG_CUT{0, 12};        // word 33
constexpr RegDetail PR1_J_ORIG_CUT{16, 12};       // word 33
constexpr RegDetail PR1_I_SIZE_CUT{0, 11};        // word 34
constexpr RegDetail PR1_J_SIZE_CUT{16, 11};       // word 34
constexpr RegDetail PR1_CH_SIZE{0, 18};           // word 35
constexpr RegDetail PR1_SEPARABLE{15, 1};         // word 35
constexpr RegDetail PR1_PKSRAM_SIZE{0, 16};       // word 40
constexpr RegDetail PR1_CH_ORIG_CUT{0, 12};       // word 42
constexpr RegDetail PR1_CH_SIZE_CUT{16, 10};      // word 42

// Fields of the first word of a neuron variable record (not of the image).
constexpr RegDetail VARS_W1_BIAS{8, 8};
constexpr RegDetail VARS_W1_BIAS_SHIFT{16, 5};
constexpr RegDetail VARS_W1_OUT_SHIFT{21, 6};
constexpr RegDetail VARS_W1_MAX_SHIFT{27, 5};

// Sets or clears one bit.
inline void set_bit(uint32_t* word, uint32_t bit, bool value) {
  *word = value ? (*word | (1u << bit)) : (*word & ~(1u << bit));
}

// One field write of a register image: `value` into `field` of word `word`.
struct FieldWrite {
  uint32_t word;
  RegDetail field;
  uint64_t value;
};

// Applies the writes in order; each panics with the overflow message when
// its value does not fit its field. Throws std::invalid_argument unless the
// image holds kNpRegisterWords words.
void write_fields(NpRegisters* regs, std::initializer_list<FieldWrite> writes);

// One field of a word being composed.
struct FieldValue {
  RegDetail field;
  uint64_t value;
};

// A word made of the given fields, other bits 0; panics with the overflow
// message for a value wider than its field.
uint32_t compose_word(std::initializer_list<FieldValue> fields);

// Throws std::invalid_argument unless the image holds kNpRegisterWords words.
void check_register_image(const NpRegisters& regs);

// The low `bits` bits of `value` in two's complement; panics with "%d cannot
// fit in a %d bits signed integer." when it lies outside the range.
uint32_t signed_bits(int32_t value, uint32_t bits);

// 1 shifted left by an NP id, as written in the 4-bit one-hot id fields;
// panics with the overflow message (4-bit field) for an id above 3.
uint32_t one_hot_id(uint8_t id);

}  // namespace v2
}  // namespace lumeq
