#include "engine/setup_dequantizer.h"

#include "engine/op_inputs.h"
#include "engine/ops/convert.h"
#include "engine/ops/dequantize.h"

namespace lumeq {
namespace sw {
namespace {

// The values as int32. The flags of a WispPostProcessing are bit tensors,
// which the integer conversion refuses: they are one byte each, 0 or 1, and
// read as such.
std::shared_ptr<const Dense> int32_values(const std::shared_ptr<const Dense>& values) {
  if (values->type() != TensorType::bit) {
    return int32_of(values);
  }
  const auto bytes =
      Dense::shared_view(values->buffer()->data(), TensorType::int8, values->dimensions(), values->layout());
  return ops::dense_int32_from_dense(*bytes);
}

}  // namespace

void set_dequantizer_operations(std::vector<Operation>* ops) {
  ops->push_back([scales = VariableRef("scales")](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                  const Layer& layer) -> std::shared_ptr<const Dense> {
    const Dense& scale_values = scales.in(layer.variables());
    const std::shared_ptr<const Dense> values = int32_values(input_slot(inputs, 0, layer));
    return ops::dequantize(*values, scale_values);
  });
}

}  // namespace sw
}  // namespace lumeq
