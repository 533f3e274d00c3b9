/*
 * Implements a board device over a hardware driver. The device has three DMA engines
 * (configuration, event and HRC) at fixed offsets from the top-level register base. Its scratch
 * memory manager carries an external-memory manager on top. The clock counter acts on the event
 * engine and, when the board has one, the HRC engine. NP register reads go through the
 * configuration engine. They borrow the program's descriptor ring or build and then free a
 * two-slot ring of their own. The destructor frees every engine ring still held.
 */
#include "device/hardware_device_impl.h"

#include <algorithm>
#include <cstring>

#include "device/dma_engine_ops.h"
#include "device/quantization.h"
#include "device/top_level_regs.h"
#include "drivers/hardware_driver.h"
#include "drivers/register_access.h"
#include "model/helpers.h"
#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"

namespace lumeq {

namespace {

// Descriptor sizes in bytes: 32 for the configuration and event engines, 64 for HRC.
constexpr uint32_t kSmallDescriptorBytes = 32;
constexpr uint32_t kHrcDescriptorBytes = 64;
constexpr uint32_t kRingAlignment = 4;
constexpr uint32_t kTemporaryRingSlots = 2;
constexpr uint32_t kResetWaitMs = 1;

dma::Engine engine_at(const HardwareDriver* driver, uint32_t offset, uint32_t descriptor_bytes) {
  // An engine's registers start at the top-level base plus its offset.
  return dma::Engine(driver->top_level_reg() + offset, descriptor_bytes, kRingAlignment);
}

HwVersion version_from_word(uint32_t word) {
  // Bytes are taken most significant first, e.g. 0x01020304 gives 1, 2, 3, 4.
  return HwVersion{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                   static_cast<uint8_t>(word)};
}

}  // namespace

HwVersion read_hw_version(const HardwareDriver& driver) {
  const uint32_t word = read_reg(driver, driver.top_level_reg() + TOP_HW_VERSION);
  // A zero word means the board has no version register.
  if (word != 0) return version_from_word(word);
  const char* desc = driver.desc();
  // The v2 name is checked before v1.
  if (desc != nullptr && std::strstr(desc, "Quill_v2") != nullptr) return Quill_v2;
  if (desc != nullptr && std::strstr(desc, "Quill_v1") != nullptr) return Quill_v1;
  return HwVersion{};
}

void reset_nps_logic_and_cfg(HardwareDriver* driver) {
  const uint32_t address = driver->top_level_reg() + TOP_CONTROL;
  msleep(kResetWaitMs);
  const uint32_t control = read_reg(*driver, address);
  // Only the reset bit is added; the other TOP_CONTROL bits keep the value just read.
  write_reg(*driver, address, control | TOP_CONTROL_NP_RESET);
  msleep(kResetWaitMs);
  // Writes the read value back with the reset bit cleared, ending the pulse.
  write_reg(*driver, address, control & ~TOP_CONTROL_NP_RESET);
  msleep(kResetWaitMs);
}

std::shared_ptr<HardwareDevice> HardwareDevice::create(HardwareDriver* driver) {
  return std::make_shared<HardwareDeviceImpl>(driver);
}

HardwareDeviceImpl::HardwareDeviceImpl(HardwareDriver* driver)
    : driver_(driver),
      version_(read_hw_version(*driver)),
      config_{engine_at(driver, TOP_CONFIG_DMA, kSmallDescriptorBytes), {}, false},
      event_(engine_at(driver, TOP_EVENT_DMA, kSmallDescriptorBytes)),
      hrc_(engine_at(driver, TOP_HRC_DMA, kHrcDescriptorBytes)),
      memory_(driver->scratch_memory(), driver->scratch_size()),
      external_memory_(&memory_, driver) {
  // Checked after every engine and manager is built, so a v1 board panics only once construction
  // is otherwise complete.
  if (version_ == Quill_v1) {
    panic("Quill_v1 is not supported on this version. Please install lumeq 2.0.5 instead.");
  }
}

HardwareDeviceImpl::~HardwareDeviceImpl() {
  // Every engine that can hold a ring: configuration, event, HRC when present, and each skip
  // channel's descriptor engine.
  std::vector<dma::Engine*> engines{&config_.engine, &event_.engine};
  if (has_hrc_engine()) engines.push_back(&hrc_.engine);
  for (auto& channel : skip_channels_) engines.push_back(&channel.second.descriptors);
  for (dma::Engine* engine : engines) {
    // Address 0 means the engine holds no ring.
    if (engine->descriptors_address == 0) continue;
    // A destructor must not let the free's exception escape.
    try {
      memory_.free(engine->descriptors_address);
    } catch (const std::exception&) {
      // The manager goes with the device; nothing else refers to the ring.
    }
    engine->descriptors_address = 0;
  }
}

bool HardwareDeviceImpl::has_hrc_engine() const {
  // Only boards with the Wisp product id lack the HRC engine.
  return version_.product_id != kWispProductId;
}

const char* HardwareDeviceImpl::desc() const {
  return driver_->desc();
}

void HardwareDeviceImpl::toggle_clock_counter(bool enable) {
  dma::toggle_buffer_timer(driver_, event_.engine, enable);
  if (has_hrc_engine()) dma::toggle_buffer_timer(driver_, hrc_.engine, enable);
  // Remembered so that reset_clock_counter can reapply the same state.
  clock_counter_on_ = enable;
}

uint32_t HardwareDeviceImpl::read_clock_counter() {
  const uint32_t events = dma::read_buffer_timer(driver_, event_.engine);
  if (!has_hrc_engine()) return events;
  // With two input engines, the larger of their timers is reported.
  return std::max(events, dma::read_buffer_timer(driver_, hrc_.engine));
}

uint32_t HardwareDeviceImpl::read_config_clock_counter() {
  return dma::read_buffer_timer(driver_, config_.engine);
}

void HardwareDeviceImpl::reset_clock_counter() {
  // Reapplies the state last given to toggle_clock_counter on the same engines.
  dma::toggle_buffer_timer(driver_, event_.engine, clock_counter_on_);
  if (has_hrc_engine()) dma::toggle_buffer_timer(driver_, hrc_.engine, clock_counter_on_);
}

bool HardwareDeviceImpl::clock_counter_enabled() {
  // Only the event engine's timer is consulted.
  return dma::is_buffer_timer_enabled(driver_, event_);
}

void HardwareDeviceImpl::read_np_registers(uint32_t* out, const hw::Ident& np, uint32_t count) {
  uint32_t header[2];
  dma::format_config_header(header, np, dma::Target::NpRegisters, count, 0, false);
  dma::Engine& engine = config_.engine;
  // A multi-pass program's ring is replayed for every input: a read queued
  // on it would take the place of a program descriptor.
  if (program_info_.is_valid() && program_info_.number_of_passes() > 1) {
    panic("NP registers cannot be read while a program of several passes is loaded");
  }
  // No program, and the engines may be in multi-pass mode (a write-back
  // the link refused, or an earlier user of the board): one pass first.
  if (!program_info_.is_valid()) leave_multi_pass();
  // A loaded single-pass program's ring is reused as it stands.
  if (engine.descriptors_address != 0) {
    dma::dma_config_read(out, count, header, config_, &memory_, driver_, true);
    return;
  }
  // No program: a ring of its own for this one read.
  dma::alloc_dma_descriptors(&engine, &memory_, kTemporaryRingSlots);
  // The ring goes on every path: a ring left behind would make the next read
  // use an engine that was never set up for it.
  try {
    dma::init_temporary_config_dma(driver_, config_, kTemporaryRingSlots);
    dma::dma_config_read(out, count, header, config_, &memory_, driver_, true);
  } catch (...) {
    memory_.free(engine.descriptors_address);
    engine.descriptors_address = 0;
    throw;
  }
  // Also freed on success, leaving address 0 so that the next read without a program builds a
  // fresh ring.
  memory_.free(engine.descriptors_address);
  engine.descriptors_address = 0;
}

uint32_t HardwareDeviceImpl::scratch_alloc(size_t size) {
  // Scratch allocations use the same 4-byte alignment as the descriptor rings.
  return memory_.alloc(size, kRingAlignment);
}

std::unique_ptr<Dense> HardwareDeviceImpl::dequantize(const Dense& raw) {
  if (!program_info_.is_valid()) panic("Cannot dequantize without a program");
  if (raw.layout() != Dense::Layout::RowMajor) panic("dequantize expects a RowMajor Dense");
  switch (raw.type()) {
    // The element type chooses the dequantize instantiation; any other type panics.
    case TensorType::int32: return ops::dequantize<int>(raw, program_info_);
    case TensorType::int16: return ops::dequantize<short>(raw, program_info_);
    case TensorType::int8: return ops::dequantize<signed char>(raw, program_info_);
    default: panic("Dequantize expects int32/int16/int8 Dense.");
  }
}

}  // namespace lumeq
