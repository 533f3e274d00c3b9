#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/memory_info.h"
#include "mapping/np_space.h"

namespace lumeq {
namespace hw {

// The share of a layer's work that one neural processor computes.
struct NpPart {
  uint32_t start_neuron = 0;  // first filter (output channel) computed here
  uint32_t filters = 0;       // number of filters computed here
  // The input region whose kernel centres this NP computes (halo excluded);
  // its channels are the input channels read.
  NpSpace spatial_partition;
  // The input region this NP reads, kernel halo included.
  NpSpace input_partition;
  bool single_buffer = true;  // false: dual input buffer
};

// One component given to a layer.
struct Component {
  Type type = Type::None;
  Ident ident;                    // all zeros until the mesh mapper assigns one
  std::optional<NpPart> np_part;  // absent for skip-DMA components
  MemoryInfo mem_info;            // zero until the hardware backend sizes it

  Component() = default;
  Component(Type type, const Ident& ident, std::optional<NpPart> np_part = std::nullopt,
            const MemoryInfo& mem_info = MemoryInfo{})
      : type(type), ident(ident), np_part(std::move(np_part)), mem_info(mem_info) {}

  // Views of the split part; without one: 0 filters from neuron 0, no
  // spatial partition, single buffer.
  uint32_t filters() const { return np_part ? np_part->filters : 0; }
  uint32_t start_neuron() const { return np_part ? np_part->start_neuron : 0; }
  std::optional<NpSpace> spatial_partition() const {
    return np_part ? std::optional<NpSpace>(np_part->spatial_partition) : std::nullopt;
  }
  bool single_buffer() const { return np_part ? np_part->single_buffer : true; }

  // Equal placement: same type, ident, split part and memory needs. The
  // buffer mode follows from the memory needs and takes no part.
  bool operator==(const Component& o) const;
  bool operator!=(const Component& o) const { return !(*this == o); }
};

}  // namespace hw
}  // namespace lumeq
