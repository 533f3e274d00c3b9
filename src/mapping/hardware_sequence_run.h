// How a hardware sequence runs samples on the board that holds its program,
// written over the operations of the board's hardware device so that it
// serves any device type offering them: program() as a view with `data` and
// `size`, program(data, size), unprogram(), set_batch_size(n, bool),
// learn_enabled(), toggle_learn(bool), fit(inputs, labels), forward(inputs)
// and predict(inputs), the last three returning owned tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/tensor.h"

namespace lumeq {

// True when the board holds the program loaded from these very bytes.
// Equal bytes of another sequence do not count: a program that ran with
// learning on no longer holds the weights its bytes give, so a second model
// of the same file must load its own.
template <class Hw>
bool holds_program(const Hw& hw, const std::vector<uint8_t>& program) {
  const auto loaded = hw.program();
  return loaded.data != nullptr && loaded.data == program.data() && loaded.size == program.size();
}

// Unloads the program when the board views these very bytes, so that it
// never keeps a view of freed memory.
template <class Hw>
void unprogram_if_viewing(Hw& hw, const std::vector<uint8_t>& program) {
  const auto loaded = hw.program();
  if (loaded.data != nullptr && loaded.data == program.data()) {
    hw.unprogram();
  }
}

// Loads the program unless the board already holds it, sets the batch size
// and the learning state, then fits (and calls `sync` to read learned
// weights back), predicts (a sequence ending in a Dequantizer) or forwards.
template <class Hw, class Sync>
std::vector<std::shared_ptr<const Tensor>> run_on_hardware(Hw& hw, const std::vector<uint8_t>& program,
                                                           const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                           const std::vector<int>* labels, bool dequantize,
                                                           Sync&& sync) {
  if (!holds_program(hw, program)) {
    hw.program(program.data(), program.size());
  }
  hw.set_batch_size(inputs.size(), true);
  const bool learning = labels != nullptr;
  if (hw.learn_enabled() != learning) {
    hw.toggle_learn(learning);
  }
  auto owned = learning ? hw.fit(inputs, *labels) : dequantize ? hw.predict(inputs) : hw.forward(inputs);
  if (learning) {
    sync();
  }
  std::vector<std::shared_ptr<const Tensor>> outputs;
  outputs.reserve(owned.size());
  for (auto& tensor : owned) {
    outputs.emplace_back(std::move(tensor));
  }
  return outputs;
}

}  // namespace lumeq
