#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "mapping/np_info.h"
#include "mapping/sram_size.h"

namespace lumeq {

class HardwareDevice;

// The topology of one device: its DMA endpoints, its optional HRC, its
// neural processors, its skip-connection DMAs and their SRAM sizes. A mesh is
// owned by the device that discovered it (or by whoever built it for a
// virtual device); everyone else reads it through a const reference.
struct Mesh {
  IpVersion version = IpVersion::none;
  hw::Ident dma_event;          // DMA event endpoint
  hw::Ident dma_conf;           // DMA configuration endpoint
  std::optional<np::Info> hrc;  // present when the mesh has an HRC
  std::vector<np::Info> nps;    // in discovery order
  std::vector<np::Info> skip_dmas;
  SramSize np_sram_size;  // the version's defaults unless overwritten

  // The highest NP id within a node that a v1 or v2 program can address.
  static constexpr uint8_t kMaxNpId = 3;

  // Throws std::runtime_error "The mesh should have a valid IP version."
  // unless version is v1, v2 or wisp, and std::invalid_argument naming an NP
  // or a skip DMA of a v1 or v2 mesh whose id is above kMaxNpId.
  Mesh(IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf, std::optional<np::Info> hrc,
       std::vector<np::Info> nps, std::vector<np::Info> skip_dmas = {});

  // Throws the constructor's std::invalid_argument when `nps` holds an NP
  // that a program of `version` cannot address.
  static void check_addressable(IpVersion version, const std::vector<np::Info>& nps);
  // The same for the skip DMAs: their blocks select them with the same field.
  static void check_addressable_skip_dmas(IpVersion version, const std::vector<np::Info>& skip_dmas);

  // The mesh of a board, read from its mesh-information registers and the
  // first configuration register of every NP (mesh_discovery.h).
  static std::unique_ptr<Mesh> discover(HardwareDevice* device);

  // False when the HRC or any NP lacks a look-up table; skip DMAs are not
  // looked at.
  bool has_lut_on_all_nps() const;

  bool operator==(const Mesh& o) const;
  bool operator!=(const Mesh& o) const { return !(*this == o); }
};

}  // namespace lumeq
