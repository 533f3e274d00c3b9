// The learning words of a first-generation NP register image.
#pragma once

#include <cstdint>
#include <vector>

#include "model/layer_params.h"
#include "program/register_field.h"

namespace lumeq {
namespace v1 {

// Word 36
constexpr RegDetail REG36_LEARN_COMPETITION{0, 20};  // neurons left out of the competition
constexpr RegDetail REG36_LEARN_EN{28, 1};
// Word 37
constexpr RegDetail REG37_MIN_PLASTICITY{0, 16};
// Word 38
constexpr RegDetail REG38_PLASTICITY_DECAY{0, 16};
// Words 39 and 41: the two CNP learning values.
constexpr RegDetail REG39_CNP_LEARN_A{0, 16};
constexpr RegDetail REG41_CNP_LEARN_B{0, 12};

// Writes the learning words 36 to 38 from `learning` ("num_weights",
// "initial_plasticity", "learning_competition", "min_plasticity",
// "plasticity_decay"); with no learning parameters only clears the enable
// bit. Panics with the field overflow message for a value too wide for its
// field (the word then keeps its value); a missing key throws from
// LearningParams::get.
void format_learning_common_regs(std::vector<uint32_t>* regs, const LearningParams* learning);

// Writes word 39 bits 0-15 and word 41 bits 0-11.
void format_learning_cnp_regs(std::vector<uint32_t>* regs, uint32_t first, uint32_t second);

}  // namespace v1
}  // namespace lumeq
