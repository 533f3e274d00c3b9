/*
 * Programs the skip-connection DMA channels of one pass. Store channels come first: each gets a
 * descriptor ring and an output-buffer ring in device memory and is recorded in the map. Load
 * channels come next and are pointed at the ring of the store channel with the same skip id. Every
 * register write goes through write_reg, which appends a three-word block (two header words, then
 * the value) to the external memory manager's register arena and sends it through the
 * configuration engine. A waited block is popped again; an unwaited one stays and is counted in
 * the Writer's `queued`.
 */
#include "device/skipdma.h"

#include <algorithm>
#include <string>
#include <vector>

#include "device/dma_engine_ops.h"
#include "model/helpers.h"
#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"
#include "program/register_field.h"

namespace lumeq {
namespace skipdma {

namespace {

// A register block is the two-word configuration header followed by the value word.
constexpr size_t kBlockWords = 3;
constexpr size_t kBlockBytes = kBlockWords * 4;
constexpr size_t kReleaseFloorBytes = 8;
constexpr uint32_t kRingDescriptorBytes = 64;
constexpr uint32_t kRingAlignment = 16;
constexpr uint32_t kSlotHeaderBytes = 32;
constexpr uint32_t kOutputBufferAlignment = 4;
constexpr uint32_t kResetControl = 4;
constexpr uint32_t kPayloadClearOn = 1u << 31;
constexpr RegDetail kStoreContSize{0, 12};
constexpr RegDetail kLoadContSize{16, 8};
constexpr RegDetail kPayloadWords{0, 28};
constexpr uint8_t kUnpipelinedSlots = 2;
constexpr uint32_t kPipelineExtraSlots = 3;

void* as_pointer(size_t value) {
  return reinterpret_cast<void*>(value);
}

// The address of a register of the track's channel.
uint16_t channel_register(const Track& track, uint16_t offset) {
  // Channel number × 256 + offset: for example, channel 2 with STORE_CONT_SIZE (0x23) gives 0x223.
  return static_cast<uint16_t>(track.info.ident.channel * 256u + offset);
}

// Reads one channel register through the configuration engine.
uint32_t read_reg(const hw::Ident& np, uint16_t address, const Writer& w) {
  // A one-word read of `address`, done with w.memory rather than the external arena and always
  // waited on (the final true).
  uint32_t header[2];
  dma::format_config_header(header, np, dma::Target::SkipDmaRegisters, 1, address, false);
  uint32_t value = 0;
  dma::dma_config_read(&value, 1, header, *w.config, w.memory, w.driver, true);
  return value;
}

// Changes one field of a continuation-size register when pipelined.
void update_cont_size(const Track& track, uint16_t address, const RegDetail& field, uint32_t value, bool pipeline,
                      const Writer& w) {
  // Unpipelined, the register keeps what it holds, and the caller still gets the computed size.
  if (!pipeline) return;
  const uint16_t at = channel_register(track, address);
  // Read, change one field, write back, so the register's other fields keep their values.
  uint32_t word = read_reg(track.info.ident, at, w);
  set_field(&word, field, value);
  write_reg(word, track.info.ident, at, w);
}

}  // namespace

void write_reg(uint32_t value, const hw::Ident& np, uint16_t address, const Writer& w) {
  std::vector<uint32_t>& arena = w.external->register_blocks();
  // With the full capacity reserved up front, the resize below never reallocates, so blocks
  // already queued keep their addresses.
  if (arena.capacity() < ExternalMemoryMgr::kRegisterBlockWords) arena.reserve(ExternalMemoryMgr::kRegisterBlockWords);
  // Refused when fewer than three free words remain in the kRegisterBlockWords arena.
  if (arena.size() > ExternalMemoryMgr::kRegisterBlockWords - kBlockWords) {
    panic("Can't allocate %p bytes from external memory", as_pointer(kBlockBytes));
  }
  arena.resize(arena.size() + kBlockWords, 0);
  uint32_t* block = arena.data() + arena.size() - kBlockWords;
  dma::format_config_header(block, np, dma::Target::SkipDmaRegisters, 1, address, false);
  block[2] = value;
  try {
    dma::dma_config_write(block, kBlockWords, *w.config, w.external, w.driver, w.wait);
  } catch (...) {
    // A refused write leaves no block behind: its device copy is already
    // back, and a block left here would count against the arena until unprogram.
    arena.resize(arena.size() - kBlockWords);
    throw;
  }
  // Unwaited: the block stays in the arena until it is released elsewhere, and the count reaches
  // the caller through program_ext_mem's return value.
  if (!w.wait) {
    ++*w.queued;
    return;
  }
  // Panics instead of popping when the arena holds 8 bytes or fewer.
  if (arena.size() * sizeof(uint32_t) <= kReleaseFloorBytes) {
    panic("Can't release %p bytes from external memory", as_pointer(kBlockBytes));
  }
  // Waited: the write is complete, so its block is popped and the arena is as it was before the
  // call.
  arena.resize(arena.size() - kBlockWords);
}

uint8_t cont_size(const Track& track, bool pipeline, size_t batch) {
  // A temporal channel (tnp_b set) uses the track's own size, whether pipelined or not.
  if (track.tnp_b) return track.cont_size;
  if (!pipeline) return kUnpipelinedSlots;
  // For example, batch 4 with cont_size 1 gives min(5, 4) = 4 slots, and batch 1 gives 2; the
  // result is capped at 255 to fit the uint8_t.
  const size_t slots = std::min<size_t>(batch + 1, size_t{track.cont_size} + kPipelineExtraSlots);
  return static_cast<uint8_t>(std::min<size_t>(slots, 0xFF));
}

uint8_t program_store_channel_cont_size(const Track& track, bool pipeline, size_t batch, const Writer& w) {
  const uint8_t size = cont_size(track, pipeline, batch);
  update_cont_size(track, STORE_CONT_SIZE, kStoreContSize, size, pipeline, w);
  return size;
}

uint8_t program_load_channel_cont_size(const Track& track, bool pipeline, size_t batch, const Writer& w) {
  const uint8_t size = cont_size(track, pipeline, batch);
  // A size of 0 makes size - 1 overflow the field, as the hardware would.
  update_cont_size(track, LOAD_CONT_SIZE, kLoadContSize, uint32_t{size} - 1, pipeline, w);
  return size;
}

void program_store_channel_desc_buff_addr(uint32_t ring, const Track& track, const Writer& w) {
  write_reg(ring, track.info.ident, channel_register(track, STORE_DESC_BUFFER), w);
}

void program_load_channel_desc_buff_addr(uint32_t ring, const Track& track, const Writer& w) {
  write_reg(ring, track.info.ident, channel_register(track, LOAD_DESC_BUFFER), w);
}

uint32_t program_store_channel_ob_buff_addr(uint8_t cont_size, const Track& track, const Writer& w) {
  // Each slot is the payload words plus a 32-byte header. For example, 100 words and 3 slots give
  // (400 + 32) × 3 = 1296 bytes. The product is computed in 64 bits.
  const uint64_t slot = uint64_t{track.buffer_words} * 4 + kSlotHeaderBytes;
  // The ScratchBlock gives the allocation back if write_reg throws; keep() hands its address to
  // the caller once the register is written.
  ScratchBlock buffer(w.memory, w.memory->alloc(slot * cont_size, kOutputBufferAlignment));
  write_reg(buffer.address(), track.info.ident, channel_register(track, STORE_OUTPUT_BUFFER), w);
  return buffer.keep();
}

void program_store_channel_rst_ctrl(const Track& track, const Writer& w) {
  write_reg(kResetControl, track.info.ident, channel_register(track, STORE_RESET_CONTROL), w);
}

void store_channel_enable_pld_clr(const Track& track, const Writer& w) {
  uint32_t value = kPayloadClearOn;
  set_field(&value, kPayloadWords, track.buffer_words);
  write_reg(value, track.info.ident, channel_register(track, STORE_PAYLOAD_CLEAR), w);
}

uint32_t program_ext_mem(const ProgramInfo& info, dma::Config& config, MemoryMgr* memory,
                         ExternalMemoryMgr* external, HardwareDriver* driver, size_t batch, bool pipeline,
                         uint32_t pass, bool wait, Channels* channels) {
  uint32_t queued = 0;
  // One Writer shared by every write of the pass, so `queued` totals all channels.
  const Writer w{&config, memory, external, driver, wait, &queued};
  for (const Track& store : info.skipdma_store_track(pass)) {
    // The slot count sizes both the descriptor ring and the output buffer.
    const uint8_t slots = program_store_channel_cont_size(store, pipeline, batch, w);
    dma::Skip channel;
    channel.descriptors = dma::Engine(0, kRingDescriptorBytes, kRingAlignment);
    // Until the channel is in the map, its ring and buffer are given back
    // here when a later step fails (the buffer first, as it was taken last).
    ScratchBlock ring(memory, dma::alloc_dma_descriptors(&channel.descriptors, memory, slots));
    program_store_channel_desc_buff_addr(ring.address(), store, w);
    ScratchBlock buffer(memory, program_store_channel_ob_buff_addr(slots, store, w));
    channel.output_buffer = buffer.address();
    program_store_channel_rst_ctrl(store, w);
    store_channel_enable_pld_clr(store, w);
    // A second store track with an already used skip id is refused; the map keeps the first one.
    if (!channels->emplace(store.skip_id, channel).second) {
      panic("Cannot insert, 2 tracks have the same skip connect id.");
    }
    // Ownership passes to the map only after insertion succeeds. The guards are released in
    // reverse order of allocation.
    buffer.keep();
    ring.keep();
  }
  // Loads follow all stores because each one needs its store channel's ring address from the map.
  for (const Track& load : info.skipdma_load_track(pass)) {
    // Written before the lookup, so a load without a matching store still has its register changed
    // before the panic.
    program_load_channel_cont_size(load, pipeline, batch, w);
    const auto found = channels->find(load.skip_id);
    if (found == channels->end()) {
      const hw::Ident& id = load.info.ident;
      panic("An error occured when programming skip DMA load engine: col %u, row %u, id %u, channel %u",
            unsigned{id.col}, unsigned{id.row}, unsigned{id.id}, unsigned{id.channel});
    }
    // The load channel is given the store channel's descriptor ring, not a ring of its own.
    program_load_channel_desc_buff_addr(found->second.descriptors.descriptors_address, load, w);
  }
  return queued;
}

void free_channels(MemoryMgr* memory, Channels* channels) {
  // Newest first, output buffer before ring: the allocator reclaims from the top.
  for (auto channel = channels->rbegin(); channel != channels->rend(); ++channel) {
    // A zero address means nothing was allocated and is skipped.
    if (channel->second.output_buffer != 0) memory->free(channel->second.output_buffer);
    if (channel->second.descriptors.descriptors_address != 0) {
      memory->free(channel->second.descriptors.descriptors_address);
    }
  }
  channels->clear();
}

}  // namespace skipdma
}  // namespace lumeq
