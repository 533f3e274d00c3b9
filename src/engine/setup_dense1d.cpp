#include "engine/setup_dense1d.h"

#include "engine/op_inputs.h"
#include "engine/ops/matmul.h"
#include "engine/shared_ops.h"

namespace lumeq {
namespace sw {
namespace {

constexpr size_t kFlattenedDims = 3;

}  // namespace

std::shared_ptr<const Dense> flatten(const std::shared_ptr<const Dense>& input) {
  const std::shared_ptr<const Dense> values = int32_of(input);
  const Shape shape = values->dimensions();
  uint64_t count = 1;
  for (size_t d = 0; d < kFlattenedDims && d < shape.size(); ++d) {
    count *= shape[d];
  }
  return reshaped_view(values, Shape{1, 1, static_cast<uint32_t>(count)});
}

void set_dense_operations(std::vector<Operation>* ops) {
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer& layer) -> std::shared_ptr<const Dense> {
    return flatten(input_slot(inputs, 0, layer));
  });
  set_input_shift_op(ops, "input_shift");
  // The weights by output column, packed once while they do not change.
  const auto columns = std::make_shared<ops::MatmulColumns>();
  ops->push_back([columns, weights = VariableRef("weights")](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                             const Layer& layer) -> std::shared_ptr<const Dense> {
    const int bits = layer.params()->get("buffer_bits");
    return ops::matmul(*input_slot(inputs, 0, layer), weights.in(layer.variables()), bits, false, columns.get());
  });
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

}  // namespace sw
}  // namespace lumeq
