// Skip-connection DMA channels: a store channel writes a layer's output into
// a ring of output-buffer slots in device memory, the load channel with the
// same skip id reads them back. Their registers are written through
// configuration-DMA register blocks (target SkipDmaRegisters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "device/dma_engine.h"
#include "device/external_mem_mgr.h"
#include "device/memory_mgr.h"
#include "mapping/hw_ident.h"
#include "program/program_info.h"

namespace lumeq {

class HardwareDriver;

namespace skipdma {

using Track = ProgramInfo::SkipDmaInfoTrack;
using Channels = std::map<uint8_t, dma::Skip>;

// Channel registers, by offset: a register's address is the channel number
// (the fourth byte of the track's ident) x 256 + offset, so that a track
// reaches the channel the program gave it, whether store or load.
constexpr uint16_t STORE_CONT_SIZE = 0x23;
constexpr uint16_t STORE_DESC_BUFFER = 0x1E;
constexpr uint16_t STORE_OUTPUT_BUFFER = 0x20;
constexpr uint16_t STORE_RESET_CONTROL = 0x28;
constexpr uint16_t STORE_PAYLOAD_CLEAR = 0x26;
constexpr uint16_t LOAD_CONT_SIZE = 0x03;
constexpr uint16_t LOAD_DESC_BUFFER = 0x02;

// Everything a register write needs besides the register and its value.
// `queued` counts the descriptors left in the configuration ring without
// waiting (a waited write adds nothing).
struct Writer {
  dma::Config* config;
  MemoryMgr* memory;
  ExternalMemoryMgr* external;
  HardwareDriver* driver;
  bool wait;
  uint32_t* queued;
};

// One three-word register block built in the external memory manager's
// arena and sent through the configuration engine. Panics "Can't allocate
// %p bytes from external memory" when 150 blocks already wait. A write that
// fails leaves neither its block nor its device copy behind.
void write_reg(uint32_t value, const hw::Ident& np, uint16_t address, const Writer& w);

// Slots of a channel: cont_param for a temporal channel, else
// min(batch + 1, cont_param + 3) when pipelined and 2 otherwise.
uint8_t cont_size(const Track& track, bool pipeline, size_t batch);

// Both write the continuation-size register only when pipelined (a
// configuration read, the change, a write back; pipelining implies waiting).
uint8_t program_store_channel_cont_size(const Track& track, bool pipeline, size_t batch, const Writer& w);
uint8_t program_load_channel_cont_size(const Track& track, bool pipeline, size_t batch, const Writer& w);
void program_store_channel_desc_buff_addr(uint32_t ring, const Track& track, const Writer& w);
void program_load_channel_desc_buff_addr(uint32_t ring, const Track& track, const Writer& w);
// Allocates cont_size slots of (32-byte header + payload) and writes their
// address; returns it. Gives the slots back when the write fails.
uint32_t program_store_channel_ob_buff_addr(uint8_t cont_size, const Track& track, const Writer& w);
void program_store_channel_rst_ctrl(const Track& track, const Writer& w);
void store_channel_enable_pld_clr(const Track& track, const Writer& w);

// Programs every store channel of the pass (adding it to `channels`), then
// every load channel; returns the descriptors queued without waiting. When
// a step fails, the channels already added stay in `channels` for the
// caller to free (free_channels); the one being set up gives back its ring
// and buffer, so nothing it allocated is left without an owner.
uint32_t program_ext_mem(const ProgramInfo& info, dma::Config& config, MemoryMgr* memory,
                         ExternalMemoryMgr* external, HardwareDriver* driver, size_t batch, bool pipeline,
                         uint32_t pass, bool wait, Channels* channels);

// Frees every channel's ring and output buffer and empties the map.
void free_channels(MemoryMgr* memory, Channels* channels);

}  // namespace skipdma
}  // namespace lumeq
