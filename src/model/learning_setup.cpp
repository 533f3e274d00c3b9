#include "model/learning_setup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "model/child_safe.h"
#include "model/process_number.h"

namespace lumeq {
namespace {

// A double truncated to an integer and taken as an unsigned 32-bit value
// (negative values wrap); NaN counts as 0 and values beyond 64 bits clamp.
uint32_t truncate_u32(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double limit = 9.2e18;
  const double clamped = std::fmax(-limit, std::fmin(limit, value));
  return static_cast<uint32_t>(static_cast<int64_t>(clamped));
}

int32_t round_to_i32(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double rounded = std::round(value);  // half away from zero
  return static_cast<int32_t>(std::fmax(std::numeric_limits<int32_t>::min(),
                                        std::fmin(std::numeric_limits<int32_t>::max(), rounded)));
}

// A fraction in [0, 1]; NaN is refused too, since the learning rule could
// not compute with it.
void check_fraction(const LearningParams& learning, const char* key, const char* message) {
  const double value = learning.get(key);
  if (!(value >= 0 && value <= 1.0)) {
    throw std::invalid_argument(message);
  }
}

// The generator of every weight pattern of the process, seeded from the
// system's random device on its first draw in the process, so that patterns
// differ from one process to the next. Models compiled on several threads
// draw from it at once, hence the lock; a child forked while a thread of its
// parent drew finds no generator and seeds one of its own.
struct PatternSource {
  std::optional<std::mt19937> gen;
  // The process that seeded gen.
  uint64_t process = 0;
};

ChildSafe<PatternSource>& pattern_source() {
  static ChildSafe<PatternSource> source;
  return source;
}

// The generator, seeded first in a process that did not seed it: a forked
// child finds its parent's generator whole, in the state its parent's next
// draw starts from, and would draw the same patterns; one made without fork
// handlers (_Fork, the raw system call) is told apart too (process_number).
// The random device is opened here, under the
// lock, rather than kept in a function's static, whose guard a child forked
// amid its making would wait on for good.
std::mt19937& seeded(PatternSource* source) {
  const uint64_t process = process_number();
  if (!source->gen || source->process != process) {
    std::random_device rd("default");
    source->gen.emplace(rd());
    source->process = process;
  }
  return *source->gen;
}

// The variables of a learning set-up, which compiling adds to the layer.
constexpr std::array<std::string_view, 2> kSetUpVariables = {"threshold_learning", "thswap"};

// Declares a learning variable: int32, one value per unit, row-major.
std::shared_ptr<Dense> add_learning_variable(FullyConnected* layer, const std::string& name) {
  const auto units = static_cast<uint32_t>(layer->params()->get("units"));
  return layer->variables_impl().add_variable(name, TensorType::int32, Shape{units}, Dense::Layout::RowMajor);
}

// A layer holds a set-up when it holds all of its variables; one without
// some of them (a stored layer can hold any) is set up afresh.
bool is_set_up(const Layer& layer) {
  return std::all_of(kSetUpVariables.begin(), kSetUpVariables.end(),
                     [&](std::string_view name) { return layer.variables().has(std::string(name)); });
}

}  // namespace

void declare_kept_learning_variable(Layer* layer, std::string_view name) {
  if (std::find(kSetUpVariables.begin(), kSetUpVariables.end(), name) == kSetUpVariables.end()) {
    return;
  }
  auto* fully_connected = dynamic_cast<FullyConnected*>(layer);
  const std::string variable(name);
  if (fully_connected && !layer->variables().has(variable)) {
    add_learning_variable(fully_connected, variable);
  }
}

void forget_learning_set_up(FullyConnected* layer) {
  for (std::string_view name : kSetUpVariables) {
    layer->variables_impl().drop_variable(std::string(name));
  }
  layer->set_learning(nullptr);
}

void compile_layer(FullyConnected* layer, const LearningParams& learning, SetUpBound bound) {
  if (learning.learning_type() != LearningType::LumeqUnsupervised) {
    throw std::invalid_argument("Learning type not supported.");
  }
  compile_layer_lumeq_unsupervised(layer, learning, bound);
}

std::vector<uint32_t> random_ones_n_of_k(uint32_t count, uint32_t size) {
  if (count > size) {
    throw std::out_of_range("Cannot pick " + std::to_string(count) + " values out of " + std::to_string(size));
  }
  std::vector<uint32_t> picks;
  if (count == 0) {
    return picks;
  }
  std::vector<bool> taken(size, false);
  std::uniform_int_distribution<uint32_t> draw(0, size - 1);
  picks.reserve(count);
  const ChildSafe<PatternSource>::Locked source = pattern_source().lock();
  std::mt19937& gen = seeded(&*source);
  for (uint32_t n = 0; n < count; ++n) {
    uint32_t r = draw(gen);
    while (taken[r]) {
      r = draw(gen);
    }
    taken[r] = true;
    picks.push_back(r);
  }
  return picks;
}

void compile_layer_lumeq_unsupervised(FullyConnected* layer, const LearningParams& learning, SetUpBound bound) {
  if (!layer->variables().has("weights")) {
    throw std::invalid_argument("Cannot compile a layer that is not part of a Model.");
  }
  if (layer->params()->get("weights_bits") != 1) {
    throw std::invalid_argument("Only layers with binary weights can be trained.");
  }
  if (layer->input_bits() != 1) {
    throw std::invalid_argument("Only layers receiving binary inputs can be trained.");
  }
  const double num_weights = learning.get("num_weights");
  if (!(num_weights > 0)) {
    throw std::invalid_argument("The number of weights must be strictly positive for the Layer to be trained.");
  }
  const auto units = static_cast<uint32_t>(layer->params()->get("units"));
  const uint32_t classes = truncate_u32(learning.get("num_classes"));
  if (units < classes || (classes != 0 && units % classes != 0)) {
    throw std::invalid_argument("The number of neurons must be a multiple of the number of classes.");
  }
  check_fraction(learning, "initial_plasticity", "The initial plasticity must be between 0 and 1.");
  check_fraction(learning, "learning_competition", "The learning competition must be between 0 and 1.");
  check_fraction(learning, "min_plasticity", "The minimum plasticity must be between 0 and 1.");
  check_fraction(learning, "plasticity_decay", "The plasticity decay must be between 0 and 1.");
  // The pattern must fit before any variable is added, so that a refused
  // set-up leaves nothing half done behind. A layer compiled before is
  // refused the same, as its model's reader once refused it: only the set-up
  // a model buffer stores is taken as the build that wrote it made it.
  const Shape dims = layer->variables().get("weights")->dimensions();
  const uint32_t nw = truncate_u32(num_weights);
  const uint64_t inputs = dims.num_elements() / dims[0];
  const bool set_up = is_set_up(*layer);
  if (inputs < nw && !(set_up && bound == SetUpBound::as_stored)) {
    throw std::out_of_range("Cannot set " + std::to_string(nw) + " values for a tensor of size " +
                            std::to_string(inputs));
  }
  if (set_up) {
    layer->set_modified(true);
    return;
  }

  add_learning_variable(layer, "threshold_learning");
  std::shared_ptr<Dense> thswap = add_learning_variable(layer, "thswap");
  const int32_t initial = round_to_i32(learning.get("initial_plasticity") * num_weights);
  int32_t* swaps = thswap->data<int32_t>();
  for (uint32_t j = 0; j < units; ++j) {
    swaps[j] = initial;
  }

  std::shared_ptr<Dense> pattern = Dense::create(TensorType::int8, dims, Dense::Layout::ColMajor);
  const uint32_t neurons = dims[0];
  const auto per = static_cast<uint32_t>(inputs);
  const bool place_ones = nw <= per / 2;
  const uint32_t count = place_ones ? nw : per - nw;
  const int8_t value = place_ones ? 1 : 0;
  int8_t* w = pattern->data<int8_t>();
  if (!place_ones) {
    std::fill(w, w + pattern->size(), int8_t{1});
  }
  for (uint32_t j = 0; j < neurons; ++j) {
    for (uint32_t p : random_ones_n_of_k(count, per)) {
      w[j + static_cast<uint64_t>(neurons) * p] = value;
    }
  }
  layer->variables_impl().set("weights", pattern);
  layer->set_modified(true);
}

}  // namespace lumeq
