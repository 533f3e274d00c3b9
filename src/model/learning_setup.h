// Preparing a layer for the on-chip unsupervised learning rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "layers/fully_connected.h"
#include "model/layer_params.h"

namespace lumeq {

// std::invalid_argument "Learning type not supported." for another rule than
// LumeqUnsupervised, else compile_layer_lumeq_unsupervised.
void compile_layer(FullyConnected* layer, const LearningParams& learning);

// Checks the layer (built, binary weights, binary inputs) and the learning
// parameters, adds "threshold_learning" and "thswap" and gives every neuron
// exactly "num_weights" connected inputs at random. A layer compiled before
// keeps its learned state and is only marked modified. Every refusal comes
// before anything changes.
void compile_layer_lumeq_unsupervised(FullyConnected* layer, const LearningParams& learning);

// The variables compiling adds to a layer: "threshold_learning" and
// "thswap". The layer keeps them, with what it learned, when the model's
// learning parameters go (a layer added or removed after compiling).
bool is_learning_variable(std::string_view name);
// Declares the learning variable `name` on `layer`: int32, one value per
// unit, row-major, zero-filled.
std::shared_ptr<Dense> add_learning_variable(FullyConnected* layer, const std::string& name);

// `count` distinct positions out of [0, size), drawn from the process-wide
// generator; std::out_of_range "Cannot pick <count> values out of <size>"
// when count > size.
std::vector<uint32_t> random_ones_n_of_k(uint32_t count, uint32_t size);

}  // namespace lumeq
