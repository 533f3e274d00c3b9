/*
 * Runs one on-chip learning step on the CPU. It reads the rule's parameters, limits the search to
 * the label's group of neurons and finds the winner by potential. It then compares the input
 * spikes with the winner's binary weights to list the positions to connect and to disconnect.
 * Equal numbers of each are picked by n_choose_k, and the disconnect pick runs first; both picks
 * advance the same caller-owned selection counter. The weights are written, the winner's swap
 * budget decays, and its learning threshold is lowered only when a synapse moved.
 */
#include "engine/learn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/ops/fully_connected.h"
#include "model/helpers.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace learn {
namespace {

// The sentinel for "no winner yet". As the largest unsigned value, it also lets the first
// qualifying candidate pass the tie comparison n < *neuron.
constexpr unsigned kNone = 0xFFFFFFFF;

// A learning parameter with its fraction dropped, as an unsigned 32-bit
// value (negative values wrap, NaN gives 0).
uint32_t truncated_u32(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  // Clamping to about ±9.2e18 keeps the int64 conversion defined. The narrowing to uint32 then
  // keeps the low 32 bits, so -1.7 becomes 0xFFFFFFFF.
  const double limit = 9.2e18;
  return static_cast<uint32_t>(static_cast<int64_t>(std::fmax(-limit, std::fmin(limit, value))));
}

// A double as a signed 64-bit value, clamped (NaN gives 0).
int64_t to_i64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double limit = 9.2e18;
  return static_cast<int64_t>(std::fmax(-limit, std::fmin(limit, value)));
}

[[noreturn]] void refuse(const Layer& layer, const std::string& what) {
  throw std::invalid_argument("The layer " + layer.get_name() + " cannot learn: " + what);
}

// The writable variable `name` of `layer`, with the usual error when absent.
std::shared_ptr<Dense> writable(Layer* layer, const std::string& name) {
  // Called only for its lookup error on an absent name. The writable tensor comes from LayerImpl's
  // own store, so a layer of another class, or a tensor without a data buffer, is refused.
  layer->variables().get(name);  // "No such variable ..."
  auto* impl = dynamic_cast<LayerImpl*>(layer);
  std::shared_ptr<Dense> tensor = impl ? impl->variables_impl().get(name) : nullptr;
  if (!tensor || !tensor->buffer()->data()) {
    refuse(*layer, "its variable " + name + " is not writable.");
  }
  return tensor;
}

struct Rule {
  // A whole count kept as a double, so that its products with the plasticity fractions stay in
  // floating point.
  double num_weights;  // truncated
  uint32_t classes;
  double initial_plasticity;
  double learning_competition;
  double min_plasticity;
  double plasticity_decay;
};

Rule read_rule(const Layer& layer) {
  const LearningParams* learning = layer.learning();
  // A layer without learning parameters raises runtime_error, not invalid_argument.
  if (!learning) {
    throw std::runtime_error("The layer " + layer.get_name() + " is not compiled for learning.");
  }
  Rule rule;
  rule.num_weights = static_cast<double>(truncated_u32(learning->get("num_weights")));
  rule.classes = truncated_u32(learning->get("num_classes"));
  rule.initial_plasticity = learning->get("initial_plasticity");
  rule.learning_competition = learning->get("learning_competition");
  rule.min_plasticity = learning->get("min_plasticity");
  rule.plasticity_decay = learning->get("plasticity_decay");
  return rule;
}

// The plasticity after one more winning step.
int32_t decayed(const Rule& rule, int32_t thswap) {
  // With num_weights 100, min 0.1, initial 0.5 and decay 0.25: min_count is 10, initial is 50 and
  // step is ceil(12.5) = 13. A thswap of 40 gives 27, and a thswap of 20 falls to the floor of 10.
  const int64_t min_count = to_i64(std::ceil(rule.min_plasticity * rule.num_weights));
  const uint32_t initial = truncated_u32(std::round(rule.initial_plasticity * rule.num_weights));
  const int64_t step = to_i64(std::ceil(static_cast<double>(initial) * rule.plasticity_decay));
  const int64_t next = min_count + step < thswap ? thswap - step : min_count;
  return static_cast<int32_t>(std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                                std::min<int64_t>(std::numeric_limits<int32_t>::max(), next)));
}

size_t element_offset(const Dense& weights, unsigned neuron, const Position& p) {
  const std::vector<uint32_t>& s = weights.strides();
  // A Position is (c, y, x), so p[2] goes with the X stride and p[0] with the C stride, matching
  // the (units, X, Y, C) weights.
  return size_t{neuron} * s[0] + size_t{p[2]} * s[1] + size_t{p[1]} * s[2] + size_t{p[0]} * s[3];
}

}  // namespace

bool winning_neuron(unsigned first, unsigned end, const Dense& potentials, const Dense& thresholds, int* potential,
                    unsigned* neuron, unsigned* x, unsigned* y) {
  const int32_t* p = potentials.data<int32_t>();
  const int32_t* t = thresholds.data<int32_t>();
  *potential = 0;
  *neuron = kNone;
  *x = kNone;
  *y = kNone;
  const Shape d = potentials.dimensions();
  // A missing dimension counts as 0, which leaves no winner instead of reading out of bounds.
  const uint32_t width = d.size() > 0 ? d[0] : 0;
  const uint32_t height = d.size() > 1 ? d[1] : 0;
  const uint32_t count = d.size() > 2 ? d[2] : 0;
  if (width == 0 || height == 0 || count == 0 || first >= end) {
    return false;
  }
  // The bound check comes after the empty test, so an empty range returns false even when end is
  // too large.
  if (end > count || end > thresholds.size()) {
    throw std::invalid_argument("Cannot search neurons up to " + std::to_string(end) + " among potentials " +
                                d.to_string() + " and " + std::to_string(thresholds.size()) + " thresholds.");
  }
  bool found = false;
  for (uint32_t px = 0; px < width; ++px) {
    for (uint32_t py = 0; py < height; ++py) {
      // Potentials are (W, H, P) row-major, so pixel (px, py) starts at (px * H + py) * P.
      const int32_t* row = p + (uint64_t{px} * height + py) * count;
      for (unsigned n = first; n < end; ++n) {
        const int32_t v = row[n];
        if (v <= t[n]) {
          continue;
        }
        // With px in the outer loop, a later x never replaces an equal candidate of the same
        // neuron and y, so the first x wins. A lower y from a later x does replace it.
        if (v > *potential || (v == *potential && (n < *neuron || (n == *neuron && py < *y)))) {
          *potential = v;
          *neuron = n;
          *x = px;
          *y = py;
          found = true;
        }
      }
    }
  }
  return found;
}

std::vector<size_t> n_choose_k(size_t n, size_t k, uint8_t* offset) {
  std::vector<size_t> chosen;
  if (n == 0 || k == 0) {
    return chosen;
  }
  if (k > n) {
    // Each bucket must hold at least one index, so k cannot exceed n.
    throw std::invalid_argument("Cannot choose " + std::to_string(k) + " positions out of " + std::to_string(n) + ".");
  }
  chosen.reserve(k);
  const size_t q = n / k;
  const size_t r = n % k;
  size_t start = 0;
  for (size_t i = 0; i < k; ++i) {
    const size_t size = i < r ? q + 1 : q;
    *offset = static_cast<uint8_t>(*offset % size);
    chosen.push_back(start + *offset);
    *offset = static_cast<uint8_t>(*offset + 1);
    start += size;
  }
  return chosen;
}

void update_weights(unsigned neuron, std::shared_ptr<Dense> weights, const std::vector<Position>& disconnect,
                    const std::vector<size_t>& disconnect_choice, const std::vector<Position>& connect,
                    const std::vector<size_t>& connect_choice) {
  int8_t* w = weights->data<int8_t>();
  // Four strides and a data pointer are checked first, because element_offset reads s[0] to s[3].
  if (weights->strides().size() != 4 || !w) {
    throw std::invalid_argument("The learning weights must be a writable (units, X, Y, C) tensor.");
  }
  const auto set = [&](const Position& position, int8_t value) {
    const size_t at = element_offset(*weights, neuron, position);
    if (at >= weights->size()) {
      panic("Coordinates are out-of-range");
    }
    w[at] = value;
  };
  // The i-th disconnection is paired with the i-th connection. connect_choice.at raises
  // std::out_of_range if it is shorter.
  for (size_t i = 0; i < disconnect_choice.size(); ++i) {
    set(disconnect.at(disconnect_choice[i]), 0);
    set(connect.at(connect_choice.at(i)), 1);
  }
}

void learn(std::shared_ptr<const Dense> input, const Dense& potentials, Layer* layer, uint8_t* selection_offset,
           int label) {
  const Rule rule = read_rule(*layer);
  const auto units = static_cast<unsigned>(layer->params()->get("units"));
  // The label is checked only when there are several classes and a label is given. Otherwise every
  // unit competes.
  if (rule.classes > 1 && label >= 0 && static_cast<uint32_t>(label) >= rule.classes) {
    throw std::runtime_error("Input Label is larger than allowed for the configured number of classes.");
  }
  unsigned first = 0;
  unsigned end = units;
  if (rule.classes > 1 && label >= 0) {
    // With 10 units, 5 classes and label 3, the group is 2 and the search covers neurons [6, 8).
    const unsigned group = units / rule.classes;
    first = static_cast<unsigned>(label) * group;
    end = first + group;
  }
  const std::shared_ptr<Dense> weights = writable(layer, "weights");
  const std::shared_ptr<Dense> thswap = writable(layer, "thswap");
  const std::shared_ptr<Dense> threshold = writable(layer, "threshold_learning");
  int32_t* swaps = thswap->data<int32_t>();
  int32_t* thresholds = threshold->data<int32_t>();
  weights->data<int8_t>();
  const Shape wd = weights->dimensions();
  if (wd.size() != 4 || wd[0] < units || thswap->size() < units || threshold->size() < units) {
    refuse(*layer, "its weights " + wd.to_string() + " and learning variables do not hold " + std::to_string(units) +
                       " neurons.");
  }

  int potential = 0;
  unsigned winner = 0;
  unsigned wx = 0;
  unsigned wy = 0;
  // With no neuron above its threshold, nothing is changed and the selection counter does not
  // advance.
  if (!winning_neuron(first, end, potentials, *threshold, &potential, &winner, &wx, &wy)) {
    return;
  }

  const std::shared_ptr<Dense> spikes = ops::get_relevant_spikes_fc(*input);
  const uint8_t* s = spikes->data<uint8_t>();
  const uint64_t positions = uint64_t{wd[1]} * wd[2] * wd[3];
  if (spikes->size() < positions) {
    refuse(*layer, "its input holds " + std::to_string(spikes->size()) + " values for " + std::to_string(positions) +
                       " weight positions.");
  }
  const int8_t* w = weights->data<int8_t>();
  std::vector<Position> connect;
  std::vector<Position> disconnect;
  uint64_t k = 0;
  for (unsigned x = 0; x < wd[1]; ++x) {
    for (unsigned y = 0; y < wd[2]; ++y) {
      // k walks x, then y, then c, so spike k matches the weight position (c, y, x) at ((x * Y) +
      // y) * C + c.
      for (unsigned c = 0; c < wd[3]; ++c, ++k) {
        const Position position{c, y, x};
        const int8_t weight = w[element_offset(*weights, winner, position)];
        if (s[k] == 1 && weight == 0) {
          connect.push_back(position);
        } else if (s[k] == 0 && weight == 1) {
          disconnect.push_back(position);
        }
      }
    }
  }

  // A negative budget counts as 0. Bounding by both list sizes keeps k at or below n in both
  // n_choose_k calls, so moves is the number of swapped pairs.
  const size_t moves =
      std::min({static_cast<size_t>(std::max(swaps[winner], 0)), connect.size(), disconnect.size()});
  // The disconnect pick runs before the connect pick, and each advances the shared counter by
  // `moves`, so their order changes which positions are chosen.
  const std::vector<size_t> disconnect_choice = n_choose_k(disconnect.size(), moves, selection_offset);
  const std::vector<size_t> connect_choice = n_choose_k(connect.size(), moves, selection_offset);
  update_weights(winner, weights, disconnect, disconnect_choice, connect, connect_choice);

  // The budget decays on every win, even when nothing could move.
  swaps[winner] = decayed(rule, swaps[winner]);
  if (moves > 0) {
    // With num_weights 100 and competition 0.3, the target is 70. A winner at potential 85 gets
    // threshold 70, and one at 60 keeps 60.
    const int64_t target = to_i64(std::round((1.0 - rule.learning_competition) * rule.num_weights));
    thresholds[winner] = static_cast<int32_t>(std::min<int64_t>(target, potential));
  }
}

}  // namespace learn
}  // namespace lumeq
