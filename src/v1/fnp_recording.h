// First-generation FullyConnected layers on a fully connected NP: the FNP
// memory sizes, the FNP RAM image (per neuron its threshold, activation
// step and weight bit planes), the FNP register image and the layer's
// program record. An FNP3 keeps the image in the NP; an FNP2 in external
// memory, through the record's FNP2 filters track.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/hw_ident.h"
#include "model/dense.h"
#include "model/layer.h"
#include "model/shape.h"
#include "program/program_record.h"
#include "program/register_field.h"
#include "v1/layer_routing.h"

namespace lumeq {

class Device;

namespace v1 {

// An error of an FNP record: "Backend hardware(FullyConnected): " and the
// detail.
class FnpError : public std::runtime_error {
 public:
  explicit FnpError(const std::string& detail)
      : std::runtime_error("Backend hardware(FullyConnected): " + detail) {}
};

// Word 1
constexpr RegDetail REG2_NP2NP_CFG{20, 2};    // 3 on an FNP2, 1 on an FNP3
constexpr RegDetail REG2_CNP4FNP_NUM{24, 2};  // FNP3 only
// Word 11
constexpr RegDetail REG11_CH_SIZE{12, 18};  // input width x height
// Word 14
constexpr RegDetail FNP1_FPKT_WSIZE{0, 18};  // input words
// Word 15
constexpr RegDetail FNP2_FN_TOTAL{0, 17};  // units
// Word 17 (FNP3 only)
constexpr RegDetail FNP4_W_SIZE_LAST{0, 16};  // FNP RAM words
constexpr RegDetail FNP4_W_BLK_COUNT{20, 4};  // FNP RAM blocks

// Words of the FNP RAM image of weights {N, I, ...} at `bits` bits:
// N x ((bits == 1 ? 1 : 2 x bits - 2) x ceil(I / 32) + 4).
uint32_t fnp_sram_size(const Shape& weights_shape, int bits);
// 32-bit words of the layer's input: ceil(width x height x channels / 32).
uint32_t get_fnp_input_size(const Layer& layer);
// fnp_sram_size of the layer, raised to a multiple of 16 when the block
// needs the XL configuration header.
uint32_t get_fnp_sram_size(const Layer& layer);

// The FNP RAM image: per neuron a row of the threshold word, the step
// word, two learning words (0) and the weight magnitudes as bit planes, a
// positive block then (b > 1) a negative block. Without activation the
// threshold word holds 0x80000 and the step 0, and neither tensor is read.
// Weights must be stored as bytes, thresholds and steps int32. Panics for
// a threshold outside the 20-bit signed range; throws FnpError for a step
// above 0xFFFFF (or negative) and for a negative weight at 1 bit, and
// std::invalid_argument for fewer thresholds or steps than neurons.
std::vector<uint32_t> format_fnp_ram(const Dense& weights, const Dense& threshold, const Dense& t16, int bits,
                                     bool activation);

// The register image of the layer's FNP (its first component), by ident.
// With `learning` the learning words come from the layer's learning
// parameters, else learning is disabled. `next` (may be null) is the next
// pass's first layer; when it runs on the same NP its reconfiguration
// words are written. Throws std::out_of_range for a mapping without
// components, std::invalid_argument "4-bit FNP inputs require single buffer
// mode." and panics with the field overflow messages.
std::map<hw::Ident, std::vector<uint32_t>> dense_layer_registers(const Device& device, const Layer& layer,
                                                                 const LayerRouting& routing, bool learning,
                                                                 const Layer* next, const LayerRouting* next_routing,
                                                                 bool ib_spikes, bool mesh_flag);
// The same with the routing read from the layers' mappings.
std::map<hw::Ident, std::vector<uint32_t>> dense_layer_registers(const Device& device, const Layer& layer,
                                                                 bool learning, const std::shared_ptr<Layer>& next,
                                                                 bool ib_spikes, bool mesh_flag);

// The record of a mapped FullyConnected layer: its register image
// (NpRegisters) and its FNP RAM image (FnpRam on an FNP3, the FNP2 filters
// track on an FNP2). Empty when its NP is listed in `nps`; the register
// image alone with `registers_only`.
std::unique_ptr<program::Record> record_program_dense_layer(const Device& device, const Layer& layer,
                                                            std::shared_ptr<Layer> next, bool ib_spikes,
                                                            bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                            bool registers_only);
// The same with the routing given.
std::unique_ptr<program::Record> record_program_dense_layer(const Device& device, const Layer& layer,
                                                            const LayerRouting& routing, const Layer* next,
                                                            const LayerRouting* next_routing, bool ib_spikes,
                                                            bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                            bool registers_only);

}  // namespace v1
}  // namespace lumeq
