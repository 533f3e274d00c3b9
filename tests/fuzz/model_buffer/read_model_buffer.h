// What the model buffer fuzz target and the corpus replay test run on each
// input: read it as a model, and write back what was read. Any
// std::exception is a clean refusal; anything else (a crash, a sanitizer
// report) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.h"

namespace lumeq {
namespace fuzzing {

inline void read_model_buffer(const uint8_t* data, size_t size) {
  const std::unique_ptr<Model> model = Model::from_buffer(reinterpret_cast<const char*>(data), size);
  if (model->get_layer_count() > 0) {
    model->to_buffer();
  }
}

}  // namespace fuzzing
}  // namespace lumeq
