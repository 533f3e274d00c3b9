#include "engine/setup_merge.h"

#include "engine/op_inputs.h"
#include "engine/ops/merge.h"

namespace lumeq {
namespace sw {

void set_add_operations(std::vector<Operation>* ops) {
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer& layer) -> std::shared_ptr<const Dense> {
    const LayerParams& params = *layer.params();
    const int buffer_bits = params.get("buffer_bits");
    // The kernel reads any integer type as its int32 value in place.
    const Dense& a = *input_slot(inputs, 0, layer);
    const Dense& b = *input_slot(inputs, 1, layer);
    const Variables& vars = layer.variables();
    const std::shared_ptr<const Dense> a_shift = vars.get("a_shift");
    const std::shared_ptr<const Dense> b_shift = vars.get("b_shift");
    const std::shared_ptr<const Dense> output_shift = vars.get("output_shift");
    const int output_bits = params.get("output_bits");
    return ops::add(a, b, *a_shift, *b_shift, *output_shift, output_bits, buffer_bits);
  });
}

void set_concatenate_operations(std::vector<Operation>* ops) {
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer&) -> std::shared_ptr<const Dense> { return ops::concatenate_last_dim(inputs); });
}

}  // namespace sw
}  // namespace lumeq
