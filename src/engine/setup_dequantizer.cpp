#include "engine/setup_dequantizer.h"

#include "engine/op_inputs.h"
#include "engine/ops/dequantize.h"

namespace lumeq {
namespace sw {

void set_dequantizer_operations(std::vector<Operation>* ops) {
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer& layer) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> scales = layer.variables().get("scales");
    const std::shared_ptr<const Dense> values = int32_of(input_slot(inputs, 0, layer));
    return ops::dequantize(*values, *scales);
  });
}

}  // namespace sw
}  // namespace lumeq
