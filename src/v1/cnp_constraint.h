// Whether a Convolutional or SeparableConvolutional layer fits the
// first-generation convolution processors (CNPs), and the rules on how it
// may be spread over several of them. Every broken rule is reported, in one
// status, in a fixed order; nothing is thrown for a layer that merely does
// not fit.
#pragma once

#include <vector>

#include "layers/calculated_params.h"
#include "mapping/hardware_constraints.h"
#include "mapping/hw_component.h"
#include "mapping/hw_version.h"
#include "mapping/mapping_status.h"
#include "model/dense.h"
#include "model/layer.h"
#include "model/shape.h"

namespace lumeq {
namespace v1 {

// Input width and height at most 4096, channels at most 2048.
MappingStatus check_cnp_input_dimensions(const Layer& layer, const Shape& input);

// The rules both CNP kinds share: input size, filters, kernel, strides,
// padding and pooling (Quill_v2 refuses 3x3 max pooling).
MappingStatus check_cnp_common_constraints(const Layer& layer, const ConvolutionalCalculatedParams& conv,
                                           const PoolingCalculatedParams& pool, HwVersion version);

// A standard convolution: the common rules, then its kernel, its weight
// bits and whether one filter's weights fit a CNP. Throws std::bad_cast for
// a layer of another class.
MappingStatus check_std_cnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                        HwVersion version);
// A separable convolution: the common rules, then its kernel, weight bits,
// global pooling, weight fit and non-zero weights.
MappingStatus check_sep_cnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                        HwVersion version);

// "All weights in a separable CNP layer cannot be zeroes." when they are.
MappingStatus check_sep_cnp_weight_constraints(const Layer& layer, const Dense& weights);

// The placement rules of a standard convolution on `components`.
MappingStatus check_std_cnp_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                     HwVersion version);
// The placement rules of a separable convolution.
MappingStatus check_sep_cnp_mappings(const Layer& layer, const std::vector<hw::Component>& components);
// Max pooling windows larger than their stride cannot be split spatially.
MappingStatus check_split_layer_pooling_constraints(const Layer& layer,
                                                    const std::vector<hw::Component>& components);

}  // namespace v1
}  // namespace lumeq
