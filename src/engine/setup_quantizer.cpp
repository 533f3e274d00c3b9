/*
 * Builds the Quantizer's single operation, which resolves its captured variable and parameter
 * references on each call. It then picks one of four quantize instantiations from the input type
 * and the output signedness.
 */
#include "engine/setup_quantizer.h"

#include "engine/op_inputs.h"
#include "engine/ops/quantize.h"

namespace lumeq {
namespace sw {

void set_quantizer_operations(std::vector<Operation>* ops) {
  ops->push_back([scales_ref = VariableRef("scales"), zero_points_ref = VariableRef("zero_points"),
                  channels_first_ref = ParamRef("channels_first"), bits_ref = ParamRef("output_bits"),
                  signed_ref = ParamRef("output_signed")](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& layer) -> std::shared_ptr<const Dense> {
    const Variables& vars = layer.variables();
    const Dense* scales = &scales_ref.in(vars);
    const Dense* zero_points = &zero_points_ref.in(vars);
    const LayerParams& params = *layer.params();
    // Both flags are stored as integers, and any nonzero value counts as true.
    const bool channels_first = channels_first_ref.in(params) != 0;
    const int bits = bits_ref.in(params);
    const bool is_signed = signed_ref.in(params) != 0;
    const Dense& x = indexed_input(inputs, 0, layer);
    // Only float32 is scaled as real input; any other input is read as the byte type of the
    // output's sign, so a signed output reads signed char and an unsigned one reads unsigned char.
    const bool real = x.type() == TensorType::float32;
    if (is_signed) {
      return real ? ops::quantize<float, signed char>(x, *scales, *zero_points, channels_first, bits)
                  : ops::quantize<signed char, signed char>(x, *scales, *zero_points, channels_first, bits);
    }
    return real ? ops::quantize<float, unsigned char>(x, *scales, *zero_points, channels_first, bits)
                : ops::quantize<unsigned char, unsigned char>(x, *scales, *zero_points, channels_first, bits);
  });
}

}  // namespace sw
}  // namespace lumeq
