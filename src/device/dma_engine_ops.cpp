/*
 * Drives the DMA engines of a device at register level: it sets up the configuration engine's
 * descriptor ring, queues descriptors on it, waits for them by polling interrupt bits, starts the
 * multi-pass replay, prepares the input engines for one pass or several, and moves configuration
 * blocks to and from the mesh. init_config_dma and init_temporary_config_dma record a set-up in
 * Config, and arm_config_dma replays that set-up whenever the engine has to be reset. process and
 * enable_config_dma_multipass keep Config::needs_reset true from a request's first transfer until
 * it completes, so a failed request is recovered by the next waited one. Every transfer goes
 * through process, which enqueues a descriptor and then waits when asked to.
 */
#include "device/dma_engine_ops.h"

#include "drivers/register_access.h"
#include "model/helpers.h"
#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"

namespace lumeq {
namespace dma {

namespace {

// The limit poll_interrupt applies to both waits: the request wait and the multi-pass start.
constexpr int64_t kConfigTimeoutMs = 5000;
// DMA_DESC_CFG_SIZE counts the descriptor in 32-byte units, so a 64-byte descriptor writes 2.
constexpr uint32_t kDescriptorUnitBytes = 32;
constexpr uint32_t kConfigModeBits = 0x82;
// Written into the multi-pass and write index fields by enable_config_dma_multipass to start the
// replay.
constexpr uint32_t kMultiPassIndexStart = 0xFF;
constexpr uint32_t kMultiPassIndexWrite = 0xFE;
constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kHeaderWords = 2;
// An 8-bit field; it limits the pass count of prepare_engine_multi_pass to 0..255.
constexpr RegDetail kByte{0, 8};

uint32_t reg(uint32_t base, uint32_t offset) {
  return base + offset;
}

// The value after checking that it fits a field of `width` bits.
uint32_t fitted(uint64_t value, uint32_t width) {
  // Any bit at or above `width` panics: fitted(256, 8) shifts to 1 and panics, while fitted(255,
  // 8) returns 255.
  if (value >> width != 0) panic_field_overflow(value, width);
  return static_cast<uint32_t>(value);
}

uint32_t last_slot(HardwareDriver* driver, const Engine& engine) {
  // configure_descriptors_buffer stores slots - 1 in this field, so a ring of 4 slots reads back
  // 3, the highest index the write pointer reaches.
  return read_reg(*driver, reg(engine.register_base, DMA_DESC_CFG)) >> DMA_DESC_CFG_LAST.position & 0xFFu;
}

// Busy-polls an interrupt bit of the engine until set or the time-out.
void poll_interrupt(HardwareDriver* driver, const Engine& engine, const RegDetail& bit, const char* timeout_message) {
  const int64_t start = time_ms();
  // A busy loop with no sleep; the elapsed time is measured from the first check and must exceed
  // 5000 ms before it panics.
  while (!check_for_interrupt(driver, engine, bit)) {
    if (time_ms() - start > kConfigTimeoutMs) panic("%s", timeout_message);
  }
}

void write_words(HardwareDriver* driver, uint32_t address, const std::vector<uint32_t>& words) {
  // The driver takes a byte count, so 16 words become 64 bytes.
  driver->write(address, words.data(), words.size() * kWordBytes);
}

// Stops the configuration engine after a failed request, where the link
// lets it: the reset drops whatever the request published, so that the
// engine never reads a descriptor whose source (already given back) may hold
// other data by then. Nothing is assumed of the outcome; the next request
// resets and re-arms the engine all the same.
void stop_after_failure(HardwareDriver* driver, const Config& config) noexcept {
  // A reset that the link refuses with a std::exception is swallowed, so the caller's rethrow
  // reports the original failure; needs_reset is left set for the next request.
  try {
    write_reg(*driver, reg(config.engine.register_base, DMA_CTRL), DMA_CTRL_RESET);
  } catch (const std::exception&) {
  }
}

}  // namespace

void mask_interrupts(HardwareDriver* driver, uint32_t base, bool multi_pass) {
  // Bits 1 and 2 are always set, bit 0 only for multi-pass and bit 3 only for single-pass:
  // multi-pass writes 0b0111 = 7 and single-pass writes 0b1110 = 14.
  const uint32_t masks = (multi_pass ? 1u : 0u) | 1u << 1 | 1u << 2 | (multi_pass ? 0u : 1u) << 3;
  update_reg(*driver, reg(base, DMA_BUFFER_END_CFG), DMA_BUFFER_END_CFG_MASKS, masks);
}

void configure_descriptors_buffer(HardwareDriver* driver, const Engine& engine, uint32_t slots) {
  uint32_t cfg = 0;
  // Ring indices run from 0 to slots - 1, so 256 slots store 255, which still fits the 8-bit field
  // that last_slot reads back.
  set_field(&cfg, DMA_DESC_CFG_LAST, slots - 1);
  set_field(&cfg, DMA_DESC_CFG_SIZE, engine.descriptor_bytes / kDescriptorUnitBytes);
  write_reg(*driver, reg(engine.register_base, DMA_DESC_BUFFER), engine.descriptors_address);
  write_reg(*driver, reg(engine.register_base, DMA_DESC_CFG), cfg);
}

void toggle_engine(HardwareDriver* driver, uint32_t base, bool enable) {
  uint32_t ctrl = read_reg(*driver, reg(base, DMA_CTRL));
  set_field(&ctrl, DMA_CTRL_ENABLE, enable ? 1 : 0);
  // Every enable or disable also sets the toggled bit, in the same write.
  set_field(&ctrl, DMA_CTRL_TOGGLED, 1);
  write_reg(*driver, reg(base, DMA_CTRL), ctrl);
}

void init_default_dma(HardwareDriver* driver, const Engine& engine, uint32_t slots, bool flag) {
  const uint32_t base = engine.register_base;
  // The reset comes before the ring registers are written, so they are set on a freshly reset
  // engine.
  write_reg(*driver, reg(base, DMA_CTRL), DMA_CTRL_RESET);
  configure_descriptors_buffer(driver, engine, slots);
  // The control register is read back after the reset so its other bits are kept; the three init
  // fields are written 1, 0, 1 in one write.
  uint32_t ctrl = read_reg(*driver, reg(base, DMA_CTRL));
  set_field(&ctrl, DMA_CTRL_INPUT_FLAG, flag ? 1 : 0);
  set_field(&ctrl, DMA_CTRL_INIT_SET_LOW, 1);
  set_field(&ctrl, DMA_CTRL_INIT_CLEARED, 0);
  set_field(&ctrl, DMA_CTRL_INIT_SET_HIGH, 1);
  write_reg(*driver, reg(base, DMA_CTRL), ctrl);
  // Single-pass masks; the engine is left disabled until a waited request enables it.
  mask_interrupts(driver, base, false);
  toggle_engine(driver, base, false);
}

void init_config_dma(HardwareDriver* driver, Config& config, const ProgramInfo& info) {
  // The ring gets one slot per program descriptor, so a whole program fits without wrapping.
  const uint32_t descriptors = info.number_of_program_descriptors_required();
  const bool multi = info.number_of_passes() > 1;
  ConfigSetup setup;
  setup.kind = ConfigSetup::Kind::Program;
  setup.slots = descriptors;
  setup.multi_pass = multi;
  setup.descriptors_per_pass = multi ? info.number_of_descriptors_per_pass() : 0;
  // Checked before the engine is touched.
  setup.extra =
      multi ? fitted(uint64_t{descriptors} + info.number_of_extra_program_descriptors_required() - 1, 8) : 0;
  // Stored only after fitted has passed, so an overflow panic leaves the previous set-up in
  // config.
  config.setup = setup;
  arm_config_dma(driver, config);
}

void init_temporary_config_dma(HardwareDriver* driver, Config& config, uint32_t slots) {
  // Starts from a default set-up so that no multi-pass values left from a program's set-up survive
  // into this one.
  config.setup = ConfigSetup();
  config.setup.kind = ConfigSetup::Kind::Temporary;
  config.setup.slots = slots;
  arm_config_dma(driver, config);
}

void arm_config_dma(HardwareDriver* driver, const Config& config) {
  const Engine& engine = config.engine;
  const ConfigSetup& setup = config.setup;
  switch (setup.kind) {
    // An engine never set up has no ring to replay, so it panics instead of arming.
    case ConfigSetup::Kind::None: panic("The configuration engine was never set up");
    case ConfigSetup::Kind::Temporary: init_default_dma(driver, engine, setup.slots, false); return;
    case ConfigSetup::Kind::Program: break;
  }
  const uint32_t base = engine.register_base;
  const bool multi = setup.multi_pass;
  // Reset, then ring, masks and pass registers, then config mode and the buffer timer; the engine
  // stays disabled until a wait or the multi-pass start enables it.
  write_reg(*driver, reg(base, DMA_CTRL), DMA_CTRL_RESET);
  configure_descriptors_buffer(driver, engine, setup.slots);
  mask_interrupts(driver, base, multi);
  write_reg(*driver, reg(base, DMA_MULTIPASS), multi ? 1 : 0);
  write_reg(*driver, reg(base, DMA_PASS_DESC), setup.descriptors_per_pass);
  write_reg(*driver, reg(base, DMA_PASS_MODE), multi ? DMA_PASS_MODE_MULTI : 0);
  update_reg(*driver, reg(base, DMA_CTRL), DMA_CTRL_CONFIG_MODE, kConfigModeBits);
  toggle_buffer_timer(driver, engine, true);
  // The extra-descriptor count and the multi-pass configuration are written only for programs of
  // several passes.
  if (multi) {
    write_reg(*driver, reg(base, DMA_EXTRA_DESC), setup.extra);
    write_reg(*driver, reg(base, DMA_MP_CFG), DMA_MP_CFG_MULTI);
  }
}

uint32_t enqueue_descriptor(HardwareDriver* driver, const Engine& engine, const std::vector<uint32_t>& words) {
  const uint32_t base = engine.register_base;
  const uint32_t last = last_slot(driver, engine);
  uint32_t index = read_reg(*driver, reg(base, DMA_DESC_INDEX));
  uint32_t next = (index >> DMA_DESC_INDEX_WRITE.position & 0xFFu) + 1;
  // The write index wraps to slot 0 past the last slot: with last 3 and write index 3, next is 0
  // and the descriptor lands at descriptors_address.
  if (next > last) next = 0;
  const uint32_t address = engine.descriptors_address + next * engine.descriptor_bytes;
  // The descriptor words are written before the write index moves, so the engine never sees a slot
  // published before its contents.
  write_words(driver, address, words);
  set_field(&index, DMA_DESC_INDEX_WRITE, next);
  write_reg(*driver, reg(base, DMA_DESC_INDEX), index);
  return address;
}

void enqueue_extra_descriptor(HardwareDriver* driver, const Config& config, const std::vector<uint32_t>& words) {
  const Engine& engine = config.engine;
  // The slot after the last one lies outside the indices enqueue_descriptor cycles through, so
  // queued descriptors never overwrite it: for 4 slots it is slot 4.
  const uint32_t slot = last_slot(driver, engine) + 1;
  write_words(driver, engine.descriptors_address + slot * engine.descriptor_bytes, words);
}

uint32_t process(HardwareDriver* driver, Config& config, const std::vector<uint32_t>& words, bool wait) {
  try {
    // Only waited requests re-arm the engine; a request queued without waiting is added to the
    // ring as the current set-up left it.
    if (wait && config.needs_reset) arm_config_dma(driver, config);
    // Set before the first register write, so a failure anywhere below leaves it set; a request
    // that does not wait also leaves it set.
    config.needs_reset = true;
    const uint32_t slot = enqueue_descriptor(driver, config.engine, words);
    if (wait) {
      wait_config_dma_descriptor_complete(driver, config);
      config.needs_reset = false;
    }
    return slot;
  } catch (...) {
    // Any exception, not only std::exception, resets the engine before it is rethrown.
    stop_after_failure(driver, config);
    throw;
  }
}

void wait_config_dma_descriptor_complete(HardwareDriver* driver, const Config& config) {
  const Engine& engine = config.engine;
  // Enabled only for the wait and disabled again afterwards, so the engine is idle between
  // requests; the interrupt is cleared before the next request polls for it.
  toggle_engine(driver, engine.register_base, true);
  poll_interrupt(driver, engine, DMA_BUFFER_END_INTS_OB, "Timed out while processing dma configuration request");
  clear_interrupts(driver, engine);
  toggle_engine(driver, engine.register_base, false);
}

void enable_config_dma_multipass(HardwareDriver* driver, Config& config) {
  const Engine& engine = config.engine;
  // Set before the first register access, so a start that fails partway leaves the engine marked
  // for reset.
  config.needs_reset = true;
  try {
    const uint32_t address = reg(engine.register_base, DMA_DESC_INDEX);
    uint32_t index = read_reg(*driver, address);
    set_field(&index, DMA_DESC_INDEX_MULTIPASS, kMultiPassIndexStart);
    set_field(&index, DMA_DESC_INDEX_WRITE, kMultiPassIndexWrite);
    write_reg(*driver, address, index);
    toggle_engine(driver, engine.register_base, true);
    poll_interrupt(driver, engine, DMA_BUFFER_END_INTS_DESC_BURST_DONE,
                   "Timed out while dma was configuring NPs for multipass");
    clear_interrupts(driver, engine);
  } catch (...) {
    stop_after_failure(driver, config);
    throw;
  }
  config.needs_reset = false;
}

uint16_t get_last_job_id_processed(HardwareDriver* driver, const Input& input) {
  // The job id is the upper 16 bits of the job status register.
  return static_cast<uint16_t>(read_reg(*driver, reg(input.engine.register_base, DMA_JOB_STATUS)) >> 16);
}

void toggle_buffer_timer(HardwareDriver* driver, const Engine& engine, bool on) {
  update_reg(*driver, reg(engine.register_base, DMA_BUFFER_END_CFG), DMA_BUFFER_END_CFG_TIMER, on ? 1 : 0);
}

uint32_t read_buffer_timer(HardwareDriver* driver, const Engine& engine) {
  return read_reg(*driver, reg(engine.register_base, DMA_BUFFER_TIMER));
}

bool is_buffer_timer_enabled(HardwareDriver* driver, const Input& input) {
  const uint32_t cfg = read_reg(*driver, reg(input.engine.register_base, DMA_BUFFER_END_CFG));
  return (cfg >> DMA_BUFFER_END_CFG_TIMER.position & 1u) != 0;
}

void toggle_pipeline(HardwareDriver* driver, const Input& input, bool on) {
  update_reg(*driver, reg(input.engine.register_base, DMA_BUFFER_END_CFG), DMA_BUFFER_END_CFG_PIPELINE, on ? 1 : 0);
}

bool check_for_interrupt(HardwareDriver* driver, const Engine& engine, const RegDetail& bit) {
  const uint32_t status = read_reg(*driver, reg(engine.register_base, DMA_BUFFER_END));
  // A width of 32 or more takes the full mask, which avoids the undefined 1u << 32.
  const uint32_t mask = bit.width >= 32 ? 0xFFFFFFFFu : (1u << bit.width) - 1;
  return (status >> bit.position & mask) != 0;
}

void clear_interrupts(HardwareDriver* driver, const Engine& engine) {
  update_reg(*driver, reg(engine.register_base, DMA_BUFFER_END_CFG), DMA_BUFFER_END_CFG_CLEAR, 1);
}

void toggle_extra_descriptors(HardwareDriver* driver, const Config& config, bool on) {
  update_reg(*driver, reg(config.engine.register_base, DMA_EXTRA_DESC), DMA_EXTRA_DESC_ENABLE, on ? 1 : 0);
}

void set_output_buffer_clear(HardwareDriver* driver, const Input& input, uint32_t bytes) {
  // Bytes are rounded up to whole words, so 10 bytes become 3 words; the ON bit is set only for a
  // nonzero size, so 0 writes 0 and turns clearing off.
  const uint32_t words = fitted((uint64_t{bytes} + kWordBytes - 1) / kWordBytes, DMA_OB_CLEAR_WORDS.width);
  write_reg(*driver, reg(input.engine.register_base, DMA_OB_CLEAR), (bytes != 0 ? DMA_OB_CLEAR_ON : 0) | words);
}

void prepare_engine_multi_pass(HardwareDriver* driver, const Input& input, uint32_t descriptor_area, uint32_t scratch,
                               uint32_t passes) {
  const uint32_t base = input.engine.register_base;
  // Checked before the engine is disabled, so a pass count above 255 panics with the engine
  // untouched.
  const uint32_t count = fitted(passes, kByte.width);
  toggle_engine(driver, base, false);
  mask_interrupts(driver, base, true);
  write_reg(*driver, reg(base, DMA_MULTIPASS), DMA_MULTIPASS_INPUT);
  // The count goes into two byte fields, at bits 24 and 16: 3 passes write 0x03030000.
  write_reg(*driver, reg(base, DMA_PASS_DESC), count << 24 | count << 16);
  write_reg(*driver, reg(base, DMA_MP_DESC_ADDR), descriptor_area);
  write_reg(*driver, reg(base, DMA_MP_DESC_ADDR_2), descriptor_area);
  write_reg(*driver, reg(base, DMA_MP_SCRATCH), scratch);
}

void prepare_engine_single_pass(HardwareDriver* driver, const Input& input) {
  const uint32_t base = input.engine.register_base;
  write_reg(*driver, reg(base, DMA_MULTIPASS), 0);
  write_reg(*driver, reg(base, DMA_PASS_DESC), 0);
}

void clear_config_multi_pass(HardwareDriver* driver, const Config& config) {
  const uint32_t base = config.engine.register_base;
  for (const uint32_t offset : {DMA_PASS_MODE, DMA_EXTRA_DESC, DMA_MULTIPASS, DMA_PASS_DESC, DMA_MP_CFG}) {
    write_reg(*driver, reg(base, offset), 0);
  }
}

void clear_input_multi_pass(HardwareDriver* driver, const Input& input) {
  // Clears the multi-pass and pass registers first, then the address, scratch and label registers.
  prepare_engine_single_pass(driver, input);
  const uint32_t base = input.engine.register_base;
  for (const uint32_t offset :
       {DMA_MP_DESC_ADDR, DMA_MP_DESC_ADDR_2, DMA_MP_OUTPUT_ADDR, DMA_MP_SCRATCH, DMA_MP_LABEL}) {
    write_reg(*driver, reg(base, offset), 0);
  }
}

uint32_t send_config_block(HardwareDriver* driver, Config& config, ExternalMemoryMgr* external,
                           const void* host, uint32_t address, uint32_t count, bool wait) {
  // The copy goes back on every failed path, a queue or a wait refused
  // included: the allocator reclaims only from its top, so a copy left
  // tracked would pin everything below it, and the next send of the same
  // words would be refused as already tracked, until unprogram.
  uint32_t slot = 0;
  try {
    slot = process(driver, config, format_config_desc(true, address, 0, count), wait);
  } catch (...) {
    // A null host means the words were already in device memory, so nothing tracked needs to be
    // given back.
    if (host != nullptr) external->release(host);
    throw;
  }
  // Without a wait the copy stays tracked, because the engine may still read it; it is released
  // later by unprogram.
  if (wait && host != nullptr) external->release(host);
  return slot;
}

void dma_config_write(const uint32_t* words, uint32_t count, Config& config, ExternalMemoryMgr* external,
                      HardwareDriver* driver, bool wait) {
  // The byte size is computed in 64 bits, so a count of 0x40000000 words does not wrap to 0.
  const uint32_t address = external->track_and_put_on_device_if_required(words, uint64_t{count} * kWordBytes);
  send_config_block(driver, config, external, words, address, count, wait);
}

void dma_config_read(uint32_t* out, uint32_t count, const uint32_t* header, Config& config, MemoryMgr* memory,
                     HardwareDriver* driver, bool wait) {
  // Rejected before anything is allocated, so the panic leaves no buffer to free.
  if (config_block_size_needs_xl(count)) panic("Unsupported buffer size in config read");
  // The header buffer is allocated first and freed last, so both frees come from the allocator's
  // top.
  const uint32_t header_address = memory->alloc(kHeaderWords * kWordBytes, kWordBytes);
  uint32_t out_address = 0;
  // Both buffers go back on every path: the allocator reclaims only from
  // its top, so one left behind would pin everything above it.
  try {
    out_address = memory->alloc(uint64_t{count} * kWordBytes, kWordBytes);
    const std::vector<uint32_t> descriptor = format_config_desc(false, header_address, out_address, kHeaderWords);
    driver->write(header_address, header, kHeaderWords * kWordBytes);
    process(driver, config, descriptor, wait);
    driver->read(out_address, out, uint64_t{count} * kWordBytes);
  } catch (...) {
    // out_address still 0 means its own alloc threw, so only the header buffer is freed.
    if (out_address != 0) memory->free(out_address);
    memory->free(header_address);
    throw;
  }
  // Freed in the reverse order of allocation, as the top-only allocator needs.
  memory->free(out_address);
  memory->free(header_address);
}

}  // namespace dma
}  // namespace lumeq
