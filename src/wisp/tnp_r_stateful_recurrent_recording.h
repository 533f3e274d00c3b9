// The program record of a chain of TNP-R layers: its register image, its
// FSRAM weights and its TSRAM variables, three blocks at address 0 of the
// TNP-R.
#pragma once

#include <memory>

#include "device/device.h"
#include "model/layer.h"
#include "program/program_record.h"

namespace lumeq {
namespace wisp {

// The record of the chain that begins at the StatefulRecurrent layer
// `start`, for the device's hardware version. The TNP-R is the first
// component of the start layer's mapping: std::runtime_error when the layer
// has no mapping, std::out_of_range when the mapping has no component or
// the chain has more than eight positions.
std::unique_ptr<program::Record> record_program_tnpr_layers(const Device& device, const Layer& start);

}  // namespace wisp
}  // namespace lumeq
