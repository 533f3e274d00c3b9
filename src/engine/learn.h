// The learning rule of the accelerator's on-chip learning, run on the CPU:
// the neuron with the highest potential above its learning threshold wins,
// moves some of its binary synapses from silent inputs to inputs that fired,
// and its plasticity decays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/dense.h"
#include "model/layer.h"

namespace lumeq {
namespace learn {

// An input position of the weights, as (c, y, x).
using Position = std::array<unsigned, 3>;

// One learning step of `layer` (a FullyConnected layer compiled for
// learning) for one sample: `input` is the sample's input to the layer,
// `potentials` the output of the layer's main operation for it (int32,
// (W, H, units)), `label` the sample's class or -1. Updates "weights",
// "thswap" and "threshold_learning" of the winner in place and advances the
// sequence's input-selection counter `selection_offset`.
// std::runtime_error "Input Label is larger than allowed for the configured
// number of classes." for a label beyond "num_classes" (above 1); operands
// that do not fit each other (a spike map shorter than the weight positions,
// potentials of fewer neurons than "units", per-neuron variables of fewer
// values) are refused with std::invalid_argument before anything changes.
void learn(std::shared_ptr<const Dense> input, const Dense& potentials, Layer* layer, uint8_t* selection_offset,
           int label);

// The winner among neurons [first, end): the highest potential above its
// threshold, ties to the lowest neuron, then the lowest y, then the first x.
// `potentials` is read as RowMajor int32 (W, H, P), `thresholds` as int32
// per neuron. False, with neuron, x and y at 0xFFFFFFFF and potential 0,
// when no neuron qualifies. end beyond P or beyond the thresholds is
// refused with std::invalid_argument.
bool winning_neuron(unsigned first, unsigned end, const Dense& potentials, const Dense& thresholds, int* potential,
                    unsigned* neuron, unsigned* x, unsigned* y);

// k indices out of [0, n): [0, n) cut into k consecutive buckets (the first
// n mod k one longer), in each the index at `offset` modulo the bucket size,
// the 8-bit offset advancing by one per bucket. Empty when n or k is 0;
// k must not exceed n.
std::vector<size_t> n_choose_k(size_t n, size_t k, uint8_t* offset);

// Disconnects `neuron` from disconnect[disconnect_choice[i]] and connects it
// to connect[connect_choice[i]], for every i of disconnect_choice. "weights"
// is int8 (units, X, Y, C), addressed through its strides; a position beyond
// the tensor panics with "Coordinates are out-of-range".
void update_weights(unsigned neuron, std::shared_ptr<Dense> weights, const std::vector<Position>& disconnect,
                    const std::vector<size_t>& disconnect_choice, const std::vector<Position>& connect,
                    const std::vector<size_t>& connect_choice);

}  // namespace learn
}  // namespace lumeq
