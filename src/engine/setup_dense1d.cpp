#include "engine/setup_dense1d.h"

#include "engine/op_inputs.h"
#include "engine/ops/byte_inputs.h"
#include "engine/shared_ops.h"

namespace lumeq {
namespace sw {
namespace {

constexpr size_t kFlattenedDims = 3;

KernelCall matmul_kernel() {
  // The weights by output column, packed once while they do not change.
  const auto columns = std::make_shared<ops::MatmulColumns>();
  return [columns, weights_ref = VariableRef("weights"), bits_ref = ParamRef("buffer_bits")](const Dense& input, const Layer& layer,
                                                         const ops::PostProcess* post) -> std::shared_ptr<const Dense> {
    const Dense& weights = weights_ref.in(layer.variables());
    const int bits = bits_ref.in(*layer.params());
    if (post == nullptr) {
      return ops::byte_inputs::matmul(input, weights, bits, false, columns.get());
    }
    // The product's M, as matmul reads it from untransposed weights.
    const Shape w = weights.dimensions();
    if (post->pool != nullptr || w.size() < 2 || (w.size() == 3 ? w[2] : w[1]) != post->channels) {
      return nullptr;
    }
    return ops::byte_inputs::matmul(input, weights, bits, false, columns.get(), post->plan, post->type);
  };
}

}  // namespace

std::shared_ptr<const Dense> flatten(const std::shared_ptr<const Dense>& input) {
  // Row-major bytes keep their type: the matrix product reads them as they
  // are, so they are not widened into a copy first.
  const TensorType type = input->type();
  const bool bytes = (type == TensorType::int8 || type == TensorType::uint8) &&
                     input->layout() == Dense::Layout::RowMajor;
  const std::shared_ptr<const Dense> values = bytes ? input : int32_of(input);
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
  set_input_shift_op(ops, "input_shift", ShiftedInput::int32_or_bytes);  // the product reads bytes too
  ops->push_back([kernel = matmul_kernel()](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                            const Layer& layer) {
    return kernel(*input_slot(inputs, 0, layer), layer, nullptr);
  });
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

KernelCall dense1d_kernel(const Layer&) { return matmul_kernel(); }

}  // namespace sw
}  // namespace lumeq
