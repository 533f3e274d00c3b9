// The program records of first-generation convolutions: per CNP of a
// Convolutional or SeparableConvolutional layer, its register image, its
// weight memory and its thresholds.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/hw_ident.h"
#include "model/dense.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v1/layer_routing.h"

namespace lumeq {

class Device;

namespace v1 {

// An error of a CNP record: "Backend hardware(CNP): " and the detail.
class CnpError : public std::runtime_error {
 public:
  explicit CnpError(const std::string& detail) : std::runtime_error("Backend hardware(CNP): " + detail) {}
};

// Two words per filter of `count` filters from `first`: the 20-bit
// threshold (0x80000 without activation; the threshold is then not read)
// and the activation step in sixteenths. Both tensors int32, one value per
// filter. Panics for a threshold outside the 20-bit signed range, throws
// CnpError for a step above 0xFFFFF (or negative) and
// std::invalid_argument when the tensors hold fewer than first + count
// values.
std::vector<uint32_t> format_cnp_threshold(const Dense& thresholds, const Dense& t16, bool activation,
                                           uint32_t first, uint32_t count);

// The record of a mapped Convolutional layer: per component, in order, its
// register image (NpRegisters), its weights (Weights) and its thresholds
// (Thresholds). An NP listed in `nps` gets nothing, though its weights are
// still formatted; with `registers_only` every NP gets its register image
// alone. `next` is the first layer of the next pass (may be null); NPs it
// reuses get its reconfiguration words. The routing is read from the
// layers' mappings. Throws std::bad_cast for a layer of another class; the
// errors of the register images, weight formats and tracks pass through.
std::unique_ptr<program::Record> record_program_conv_layer(const Device& device, const Layer& layer,
                                                           std::shared_ptr<Layer> next, bool ib_spikes,
                                                           bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                           bool registers_only);
// The same for a SeparableConvolutional layer: its weight blocks are the
// whole layer's depthwise kernels at address 0 and the NP's pointwise
// weights right after them, at (depthwise words + 15) / 16.
std::unique_ptr<program::Record> record_program_sep_conv_layer(const Device& device, const Layer& layer,
                                                               std::shared_ptr<Layer> next, bool ib_spikes,
                                                               bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                               bool registers_only);

// The two records with the routing given rather than read from the
// mappings (`next_routing` null when `next` is).
std::unique_ptr<program::Record> record_program_conv_layer(const Device& device, const Layer& layer,
                                                           const LayerRouting& routing, const Layer* next,
                                                           const LayerRouting* next_routing, bool ib_spikes,
                                                           bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                           bool registers_only);
std::unique_ptr<program::Record> record_program_sep_conv_layer(const Device& device, const Layer& layer,
                                                               const LayerRouting& routing, const Layer* next,
                                                               const LayerRouting* next_routing, bool ib_spikes,
                                                               bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                               bool registers_only);

}  // namespace v1
}  // namespace lumeq
