/*
 * Helpers that let operations reach their inputs, with errors that name the layer, and take int32
 * tensors without copying those already in that form.
 */
#include "engine/op_inputs.h"

#include <stdexcept>
#include <string>

#include "engine/ops/convert.h"

namespace lumeq {
namespace sw {
const std::shared_ptr<const Dense>& input_slot(const std::vector<std::shared_ptr<const Dense>>& inputs, size_t k,
                                               const Layer& layer) {
  // The message counts inputs from 1, so slot 0 is reported as input 1.
  if (k >= inputs.size() || !inputs[k]) {
    throw std::invalid_argument("The layer " + layer.get_name() + " is missing its input " + std::to_string(k + 1) +
                                ".");
  }
  return inputs[k];
}

// The at call is made only for its std::out_of_range on a short list. input_slot then refuses an
// empty slot.
const Dense& indexed_input(const std::vector<std::shared_ptr<const Dense>>& inputs, size_t k, const Layer& layer) {
  (void)inputs.at(k);
  return *input_slot(inputs, k, layer);
}

std::shared_ptr<const Dense> int32_of(const std::shared_ptr<const Dense>& tensor) {
  // Returns the same shared pointer, so no copy is made. Any other type or layout goes through the
  // conversion kernel.
  if (tensor->type() == TensorType::int32 && tensor->layout() == Dense::Layout::RowMajor) {
    return tensor;
  }
  return ops::dense_int32_from_dense(*tensor);
}

std::shared_ptr<const Dense> reshaped_view(const std::shared_ptr<const Dense>& tensor, const Shape& shape) {
  return Dense::shared_reshaped(tensor, shape);
}

}  // namespace sw
}  // namespace lumeq
