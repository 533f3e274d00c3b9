// The plan every convolution recorder of a v2 CNP follows: per NP a register
// image (default words, common configuration, the layer kind's own channel
// fields, pooling, routing, partial reconfiguration of the next layer), then
// per NP the register, weight, input-shift, variable, look-up-table and
// merge-shift blocks, and the layer's skip-DMA channels.
//
// The layer kinds differ only in their split geometry (ordinary or
// transposed), their own channel fields and whether their weights, input
// shifts and merge shifts are cut per NP (depthwise) or shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mapping/hw_component.h"
#include "mapping/np_split.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {

class Device;

namespace v2 {

// The first mappable layer of the next pass and its mapping. NPs that it
// also runs on get its partial reconfiguration fields.
struct NextLayer {
  std::shared_ptr<const Layer> layer;
  LayerMappingView mapping;
};

// Register images of a layer's NPs, by ident.
using NpRegisterImages = std::map<hw::Ident, NpRegisters>;

// What a kind's own channel fields are computed from, for one NP.
struct CnpNpGeometry {
  const hw::Component& component;
  const NpSplitInterface& split;  // channels C, input cut Wc x Hc
  uint32_t kernel_size;
  uint8_t weight_bits;      // as given to the common configuration
  uint8_t input_bits;
  uint32_t input_channels;  // of the layer's first input
};

// Bytes of one row of one channel of the NP's input cut: Wc values of
// `input_bits`, rounded up to whole 32-bit words.
uint64_t cnp_channel_row_bytes(const CnpNpGeometry& np);

using CnpOwnFields = void (*)(NpRegisters* regs, const CnpNpGeometry& np);

// One CNP convolution kind.
struct CnpLayerKind {
  LayerType type;
  bool transposed;  // stride-2 transposed geometry, no pooling
  bool depthwise;   // weights, input shifts and merge shifts per NP channel range
  CnpOwnFields own_fields;
};

// The arguments the layer recorder passes to every record operation.
struct CnpRecordCall {
  const NextLayer* next_layer;  // null in the last pass
  bool ib_spikes;
  bool ends_pass;
  const std::vector<hw::Ident>& excluded_nps;
  bool unused_nps;
  bool next_np_format;
};

// The register image of every NP of `mapping.components` not listed in
// `excluded_nps`. Throws std::invalid_argument for a component without split
// part; the building blocks' failures pass through.
NpRegisterImages cnp_layer_registers(const Layer& layer, const LayerMappingView& mapping, const CnpLayerKind& kind,
                                     const CnpRecordCall& call);

// The layer's program record. Throws std::runtime_error "Invalid layer type
// for CNP recording." when the layer is not of `kind.type`, and
// std::invalid_argument when a variable the record needs is missing.
std::unique_ptr<program::Record> record_cnp_layer(const Device& device, const Layer& layer,
                                                  const LayerMappingView& mapping, const CnpLayerKind& kind,
                                                  const CnpRecordCall& call);

}  // namespace v2
}  // namespace lumeq
