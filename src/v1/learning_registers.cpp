/*
 * Fills the learning words of a first-generation NP register image, scaling each learning
 * parameter by num_weights and checking every result against its field width before storing it.
 */
#include "v1/learning_registers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

// The integer a learning result stands for, as the unsigned 32-bit value
// of its 32-bit conversion; results outside the 32-bit range keep their
// size so that the field check reports them.
uint64_t field_value(double x) {
  // A negative result is clamped to the 32-bit minimum and reinterpreted as unsigned, so -1
  // becomes 0xFFFFFFFF and fails the width checks of these narrower fields.
  if (x < 0) {
    return static_cast<uint32_t>(static_cast<int32_t>(std::max(x, -2147483648.0)));
  }
  if (x >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(x);
}

void write(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, uint64_t value) {
  if (value > (uint64_t{1} << field.width) - 1) {
    panic_field_overflow(value, field.width);
  }
  set_np_field(regs, word, field, static_cast<uint32_t>(value));
}

}  // namespace

void format_learning_common_regs(std::vector<uint32_t>* regs, const LearningParams* learning) {
  if (learning == nullptr) {
    set_np_field(regs, 36, REG36_LEARN_EN, 0);
    return;
  }
  const double num_weights = learning->get("num_weights");
  const double initial_plasticity = learning->get("initial_plasticity");
  const double competition = learning->get("learning_competition");
  const double min_plasticity = learning->get("min_plasticity");
  const double decay = learning->get("plasticity_decay");

  set_np_field(regs, 36, REG36_LEARN_EN, 1);
  // With num_weights 100 and competition 0.25, round(0.75 x 100) = 75 is written; a min_plasticity
  // of 0.5 gives ceil(50) = 50.
  write(regs, 36, REG36_LEARN_COMPETITION, field_value(std::round((1.0 - competition) * num_weights)));
  write(regs, 37, REG37_MIN_PLASTICITY, field_value(std::ceil(min_plasticity * num_weights)));
  const auto initial = static_cast<uint32_t>(field_value(std::round(num_weights * initial_plasticity)));
  // The decay is scaled by the rounded initial plasticity, not by num_weights: initial plasticity
  // 0.5 of 100 weights gives 50, and decay 0.25 gives ceil(12.5) = 13.
  write(regs, 38, REG38_PLASTICITY_DECAY, field_value(std::ceil(initial * decay)));
}

void format_learning_cnp_regs(std::vector<uint32_t>* regs, uint32_t first, uint32_t second) {
  set_np_field(regs, 39, REG39_CNP_LEARN_A, first);
  set_np_field(regs, 41, REG41_CNP_LEARN_B, second);
}

}  // namespace v1
}  // namespace lumeq
