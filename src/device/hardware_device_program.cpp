// Loading and unloading programs on a hardware device.
#include "device/device_programmer.h"
#include "device/dma_engine_ops.h"
#include "device/hardware_device_impl.h"
#include "device/skipdma.h"
#include "device/top_level_regs.h"
#include "drivers/register_access.h"
#include "model/helpers.h"
#include "program/dma_desc_ops.h"

namespace lumeq {

namespace {

constexpr uint32_t kDenseInputMask = 0xFFFFFFDFu;
constexpr uint32_t kEventInputMask = 0xFFFFFFFEu;
constexpr uint32_t kResetWaitMs = 1;

}  // namespace

uint32_t HardwareDeviceImpl::top(uint32_t offset) const {
  return driver_->top_level_reg() + offset;
}

ProgramInfo HardwareDeviceImpl::program(const uint8_t* buffer, size_t size) {
  if (buffer == nullptr) panic("program should not be null");
  return load(ProgramInfo(buffer, size), buffer, size);
}

ProgramInfo HardwareDeviceImpl::program_external_data(const uint8_t* info, size_t size, uint32_t address) {
  if (info == nullptr) panic("program_info_buffer should not be null");
  return load(ProgramInfo(info, size, address), info, size);
}

ProgramInfo HardwareDeviceImpl::load(ProgramInfo info, const uint8_t* buffer, size_t size) {
  program(info);
  program_ = {buffer, size};
  program_info_ = info;
  return info;
}

void HardwareDeviceImpl::program(const ProgramInfo& info) {
  if (info.device_version() != version_) panic("Program device version and device version are not compatible");
  try {
    unprogram();
    load_on_board(info);
  } catch (...) {
    drop_failed_load();
    throw;
  }
}

void HardwareDeviceImpl::load_on_board(const ProgramInfo& info) {
  const bool multi_pass = info.number_of_passes() > 1;
  const uint32_t slots =
      info.number_of_program_descriptors_required() + info.number_of_extra_program_descriptors_required();
  dma::alloc_dma_descriptors(&config_.engine, &memory_, slots);
  if (multi_pass) engines_multi_pass_ = true;
  toggle_multi_pass(this, multi_pass);
  dma::init_config_dma(driver_, config_, info);
  DeviceProgrammer programmer(info, this);
  if (multi_pass) {
    multi_pass_memory_.alloc_memory(&memory_, info.input_is_dense());
    programmer.program_multi_pass(&multi_pass_memory_);
    dma::enable_config_dma_multipass(driver_, config_);
  } else {
    programmer.program_single_pass();
  }
  write_reg(*driver_, top(TOP_INPUT_MASK), info.input_is_dense() ? kDenseInputMask : kEventInputMask);
  write_reg(*driver_, top(TOP_PROGRAM_LOADED), 1);
}

void HardwareDeviceImpl::free_pipeline_buffers() {
  for (uint32_t* buffer : {&pipeline_.output_buffer, &pipeline_.input_buffer}) {
    if (*buffer != 0) memory_.free(*buffer);
    *buffer = 0;
  }
}

void HardwareDeviceImpl::free_engine_rings() {
  std::vector<dma::Engine*> engines;
  if (has_hrc_engine()) engines.push_back(&hrc_.engine);
  engines.push_back(&event_.engine);
  engines.push_back(&config_.engine);
  for (dma::Engine* engine : engines) {
    if (engine->descriptors_address != 0) memory_.free(engine->descriptors_address);
    engine->descriptors_address = 0;
  }
  skipdma::free_channels(&memory_, &skip_channels_);
}

void HardwareDeviceImpl::release_scratch() {
  free_pipeline_buffers();
  free_engine_rings();
  if (program_info_.is_valid()) {
    DeviceProgrammer(program_info_, this).unprogram();
    if (program_info_.number_of_passes() > 1) multi_pass_memory_.free_memory(&memory_);
  }
  external_memory_.reset();
}

void HardwareDeviceImpl::forget_scratch() {
  pipeline_.output_buffer = 0;
  pipeline_.input_buffer = 0;
  for (dma::Engine* engine : {&hrc_.engine, &event_.engine, &config_.engine}) engine->descriptors_address = 0;
  skip_channels_.clear();
  external_memory_.forget();
}

void HardwareDeviceImpl::forget_program() {
  try {
    release_scratch();
  } catch (const std::exception&) {
    // The books lost a block (a caller freed one the device holds): the
    // window is emptied below all the same, or no program would load again.
  }
  forget_scratch();
  // The next request sets the engine up afresh (a load, or a read's ring
  // of its own) before anything is queued: nothing is left to recover.
  config_.setup = dma::ConfigSetup();
  config_.needs_reset = false;
  program_info_ = ProgramInfo();
  program_ = {nullptr, 0};
  learn_on_ = false;
  learn_unsettled_ = false;
  pipeline_.reset_jobs();
  memory_.reset();
}

void HardwareDeviceImpl::leave_multi_pass() {
  // The board keeps the multi-pass registers through its resets, and a
  // configuration engine left in multi-pass mode never takes the request of
  // a device with no program (a register read, mesh discovery). Cleared
  // only once all are written: a refused write has the next call that
  // finds no program write them all again.
  if (!engines_multi_pass_) return;
  toggle_multi_pass(this, false);
  dma::clear_config_multi_pass(driver_, config_);
  dma::clear_input_multi_pass(driver_, event_);
  if (has_hrc_engine()) dma::clear_input_multi_pass(driver_, hrc_);
  engines_multi_pass_ = false;
}

void HardwareDeviceImpl::drop_failed_load() {
  // Nothing of the failed load nor of the program before it may outlive
  // it: a read would go through the failed load's ring, on an engine set up
  // half way or never, and a later recovery would re-arm the engine as the
  // earlier program had it, in multi-pass mode, which no write-back then
  // undoes. The engines go back to one pass at once where the link lets
  // them; else the next call that finds no program writes them.
  forget_program();
  try {
    leave_multi_pass();
  } catch (const std::exception&) {
  }
}

void HardwareDeviceImpl::unprogram() {
  // Everything the device knows of the program goes before the first
  // transfer: when the link refuses one below, the device views no program,
  // so the next call loads again as on a fresh board, and nothing later
  // reads the bytes of a program whose owner may free them next.
  forget_program();
  leave_multi_pass();
  const uint32_t control = top(TOP_CONTROL);
  write_reg(*driver_, control, read_reg(*driver_, control) | TOP_CONTROL_UNPROGRAM_RESET);
  msleep(kResetWaitMs);
  write_reg(*driver_, control, read_reg(*driver_, control) & ~TOP_CONTROL_UNPROGRAM_RESET);
  msleep(kResetWaitMs);
  reset_nps_logic_and_cfg(driver_);
  reset_clock_counter();
}

}  // namespace lumeq
