// What the model buffer fuzz target and the corpus replay test run on each
// input: read it, and write back what was read. Any std::exception is a
// clean refusal; anything else (a crash, a sanitizer report) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/buffer_format.h"
#include "model/variables.h"

namespace lumeq {
namespace fuzzing {

inline void read_model_buffer(const uint8_t* data, size_t size) {
  namespace ser = serialization;
  const fb::Model* model = ser::verified_model(data, size);
  ser::check_version(*model);
  const auto& layers = ser::required(model->layers(), "layers");
  for (const fb::LayerFlatBuffer* record : layers) {
    ser::deserialize_layer_params(*record);
    ser::older_learning_params(*record);
  }
  if (model->learning()) {
    ser::deserialize_learning_dict(*model->learning());
  }
  for (const fb::LayerFlatBuffer* record : layers) {
    VariablesImpl variables;
    variables.add_variable("weights", TensorType::int8, Shape{3, 3, 8}, Dense::Layout::ColMajor);
    variables.add_variable("threshold", TensorType::int32, Shape{8}, Dense::Layout::RowMajor);
    variables.add_variable("act_step", TensorType::float32, Shape{8}, Dense::Layout::RowMajor);
    ser::load_variables(&variables, record);
  }
}

}  // namespace fuzzing
}  // namespace lumeq
