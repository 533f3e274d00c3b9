#pragma once

#include <string>

#include "mapping/mapping_status.h"
#include "model/dense.h"
#include "model/layer.h"

namespace lumeq {

// Smallest number of bits that holds every value of an integer tensor (one
// more for the sign of a signed type): at least 2 for signed types and 1 for
// unsigned ones. Throws std::runtime_error for float32.
int evaluate_bitwidth(const Dense& tensor);

// The verdict behind check_bitwidth: empty when the layer's variable `name`
// holds values of at most `bits` bits (or is absent and not `required`),
// else the message of the refusal, to be reported against the layer.
std::string bitwidth_violation(const Layer& layer, int bits, const std::string& name, bool required);

// The same verdict as a mapping status: success, or a failure of the layer.
MappingStatus check_bitwidth(const Layer& layer, int bits, const std::string& name, bool required);

}  // namespace lumeq
