// Preparing a layer for the on-chip unsupervised learning rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "layers/fully_connected.h"
#include "model/layer_params.h"

namespace lumeq {

class Model;

// How many connections a set-up may ask a neuron for.
enum class SetUpBound {
  // At most its inputs, for every layer.
  inputs,
  // For a layer given back the whole set-up it held (by the model reader
  // from its buffer, or by a copy of the layer), whatever the build that
  // made that set-up accepted: a "num_weights" above the inputs is only a
  // scale of the learning rule there, and the set-up is not made again.
  as_stored,
};

// std::invalid_argument "Learning type not supported." for another rule than
// LumeqUnsupervised, else compile_layer_lumeq_unsupervised.
void compile_layer(FullyConnected* layer, const LearningParams& learning, SetUpBound bound = SetUpBound::inputs);

// Checks the layer (built, binary weights, binary inputs) and the learning
// parameters, adds "threshold_learning" and "thswap" and gives every neuron
// exactly "num_weights" connected inputs at random. A layer compiled before
// is refused what a fresh one would be (unless `bound` says otherwise),
// else keeps its learned state and is only marked modified. Every refusal
// comes before anything changes.
void compile_layer_lumeq_unsupervised(FullyConnected* layer, const LearningParams& learning,
                                      SetUpBound bound = SetUpBound::inputs);

// The learning set-up is made for the weights the layer holds: a layer built
// again, whose weights are made again, drops it ("threshold_learning",
// "thswap" and its weak reference to a model's learning parameters), so
// that its next compile sets it up as a fresh layer.
void forget_learning_set_up(FullyConnected* layer);

// The variables compiling adds to a layer, "threshold_learning" and "thswap",
// stay with the layer, and with them what it learned, when the model's
// learning parameters go (another layer added or removed behind it). When
// `name` is one of them and `layer` a FullyConnected layer without it,
// declares it as compiling does (int32, one value per unit, row-major,
// zero-filled), so that a copy of such a layer can take its values.
void declare_kept_learning_variable(Layer* layer, std::string_view name);

// As model->compile(params), for a last layer given back the learning set-up
// it held before it was built again (its variables declared with
// declare_kept_learning_variable, their values set after): the layer keeps
// that set-up whatever "num_weights" asks, as a model read back from its
// buffer does.
void compile_keeping_set_up(Model* model, const LearningParams& params);

// `count` distinct positions out of [0, size), drawn from the process-wide
// generator, which the threads that call this take in turn;
// std::out_of_range "Cannot pick <count> values out of <size>" when
// count > size.
std::vector<uint32_t> random_ones_n_of_k(uint32_t count, uint32_t size);

}  // namespace lumeq
