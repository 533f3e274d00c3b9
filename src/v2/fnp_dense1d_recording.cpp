/*
 * Records the program of a Dense1D layer on the first component of its mapping, an FNP. The input
 * shape and padding are found with flatten set when this layer is first_layer. The registers are
 * then built in order from defaults, FNP fields, mesh output routing, next-layer reconfiguration
 * and optional spike settings. The record holds a register track and an input-shift track. Unless
 * unused_nps is set, it also holds the FNP memory image, as an FNP2 filters track on FNP2 and as
 * an FnpMemory track otherwise.
 */
#include "v2/fnp_dense1d_recording.h"

#include <algorithm>
#include <stdexcept>

#include "v2/fnp_input_geometry.h"
#include "v2/fnp_memory_formatting.h"
#include "v2/fnp_registers.h"
#include "v2/mesh_routing.h"
#include "v2/next_layer_reconfig.h"
#include "v2/np_registers.h"

namespace lumeq {
namespace v2 {

std::unique_ptr<program::Record> record_program_dense1d_layer(
    const Device& device, const HardwareConstraints& constraints, const Layer& layer, const LayerMappingView& mapping,
    const Layer& first_layer, const Layer* next_layer, const LayerMappingView* next_mapping,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps) {
  // Compares identity, so only the very layer passed as first_layer gets a flattened input.
  const bool flatten = &layer == &first_layer;
  const Shape shape = get_fnp_input_dim(layer, flatten);
  const Dense& input_shift = *layer.variables().get("input_shift");
  const Dense& weights = *layer.variables().get("weights");
  if (mapping.components.empty()) {
    throw std::invalid_argument("A Dense1D layer must be mapped on one FNP.");
  }
  const hw::Component& fnp = mapping.components.front();
  const uint8_t input_bits = layer.input_bits();
  const uint8_t weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const InputPadding padding = get_fnp_supported_padding(layer, flatten);

  auto record = program::new_record(device.version());
  // An FNP listed in excluded_nps gets an empty record with no tracks.
  if (std::find(excluded_nps.begin(), excluded_nps.end(), fnp.ident) != excluded_nps.end()) {
    return record;
  }
  NpRegisters regs = default_np_regs(fnp, mapping.layer_index, unused_nps, false);
  configure_fnp_registers(constraints, &regs, fnp.type, input_bits, layer.output_bits(), layer.has_activation(),
                          shape, fnp.single_buffer(), weights, weights_bits, padding);
  format_mesh_registers_set_output_to_NPs(&regs, mapping, ends_pass);
  update_next_layer_reconfig(&regs, fnp.ident, next_layer, next_mapping, ends_pass);
  if (ib_spikes) {
    set_ib_spikes(&regs);
  }
  const bool fnp2 = fnp.type == hw::Type::FNP2;
  if (fnp2) {
    // Only FNP2 also takes the mesh DMA configuration, written into the registers before the
    // register track is added.
    format_mesh_cfg_dma_reg(&regs, device.mesh().dma_conf);
  }
  record->add_np_track(fnp.ident, dma::Target::NpRegisters, 0, regs, true, true);
  record->add_np_track(fnp.ident, dma::Target::InputShift, 0,
                       format_input_shift_fnp(input_shift, shape, padding, input_bits), true, true);
  if (!unused_nps) {
    const std::vector<uint32_t> ram = format_fnp_ram(layer, flatten, padding, input_bits, weights_bits);
    if (fnp2) {
      record->add_fnp2_filters_track(fnp.ident, ram);
    } else {
      record->add_np_track(fnp.ident, dma::Target::FnpMemory, 0, ram, true, true);
    }
  }
  return record;
}

}  // namespace v2
}  // namespace lumeq
