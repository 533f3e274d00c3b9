// The FNP fields of a v2 NP register image: input, weight and output widths,
// the input geometry in its FNP layout, the neuron count and the size of the
// FNP memory.
#pragma once

#include <cstdint>

#include "mapping/hardware_constraints.h"
#include "mapping/hw_type.h"
#include "model/dense.h"
#include "model/shape.h"
#include "v2/fnp_input_geometry.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

// Writes the FNP fields into an image made by default_np_regs; other bits
// keep their value. `input_shape` is the FNP input shape (x, y, c) and
// `weights` the layer's (inputs, neurons) weights. Throws std::runtime_error
// "Wrong input_bits at FNP recording." (input bits other than 4 and 8),
// "Wrong weight bitwidth at FNP recording." (4 and 8), "Wrong output
// bitwidth at FNP recording." (4 and 8 to 32), in that order; panics with
// the overflow message for a value wider than its field.
void configure_fnp_registers(const HardwareConstraints& constraints, NpRegisters* regs, hw::Type type,
                             uint8_t input_bits, uint8_t output_bits, bool activation, const Shape& input_shape,
                             bool single_buffer, const Dense& weights, uint8_t weights_bits, InputPadding padding);

}  // namespace v2
}  // namespace lumeq
