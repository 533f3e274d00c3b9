// On-chip learning of a first-generation FullyConnected layer with 1-bit
// weights: the register images with learning on and off, the FNP RAM image
// completed with the per-neuron learning fields, and the read-back of the
// learned weights and thresholds from the device's learning memory.
#pragma once

#include <cstdint>
#include <vector>

#include "model/layer.h"
#include "model/variables.h"
#include "program/program_record.h"

namespace lumeq {

class Device;
class HardwareDevice;

namespace v1 {

// The learning records of the layer (mapped on one FNP2 or FNP3): the
// register record with learning on, the one with learning off, the FNP RAM
// record (an FnpRam block on an FNP3, the FNP2 filters track on an FNP2)
// and the layer's FNP SRAM words. Throws std::invalid_argument for a layer
// not compiled for learning, FnpError "Only layers with binary weights can
// be trained." for wider weights and "Negative value for threshold_learning
// not supported.", and panics with the field overflow messages.
program::LearnRecordsPtr record_program_learning_dense_layer(const Device& device, const Layer& layer,
                                                            bool ib_spikes);

// Writes the learning fields of every neuron into the 1-bit FNP RAM image
// `ram`: class (when num_classes > 1), num_weights, learning threshold and
// swap threshold.
void format_fnp_learning_fields(std::vector<uint32_t>* ram, const Layer& layer);

// Replaces "weights", "threshold_learning" and "thswap" of the learning
// layer with what the learning memory `mem` holds (with the two header
// words of the FnpRam block in front when `on_fnp3`). Throws
// std::invalid_argument when the memory is shorter than the layer's image.
void update_learn_vars(VariablesImpl* variables, const std::vector<uint32_t>& mem, bool on_fnp3);

// Reads the learning memory of `device` and updates the variables with it.
void fnp_update_learn_vars(HardwareDevice* device, VariablesImpl* variables, bool on_fnp3);

}  // namespace v1
}  // namespace lumeq
