// A board that runs programs: its hardware version, DMA engines, scratch
// memory and the program loaded on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "model/dense.h"
#include "model/tensor.h"
#include "program/program_info.h"

namespace lumeq {

class HardwareDriver;

class HardwareDevice {
 public:
  // The loaded program: the caller's bytes, not copied; (null, 0) when none.
  using ProgramBuffer = std::pair<const uint8_t*, size_t>;
  using Inputs = std::vector<std::shared_ptr<const Tensor>>;
  using Outputs = std::vector<std::unique_ptr<Tensor>>;

  virtual HwVersion version() const = 0;
  virtual const char* desc() const = 0;
  // The inference clock counter: the input engines' buffer timers.
  virtual void toggle_clock_counter(bool enable) = 0;
  virtual uint32_t read_clock_counter() = 0;
  // The configuration engine's timer, started by every program load.
  virtual uint32_t read_config_clock_counter() = 0;
  // Scratch memory: (bytes in use, high-water mark).
  virtual std::pair<uint32_t, uint32_t> memory() const = 0;
  virtual void reset_top_memory() = 0;
  virtual ProgramInfo program(const uint8_t* buffer, size_t size) = 0;
  virtual ProgramInfo program_external_data(const uint8_t* info, size_t size, uint32_t address) = 0;
  virtual const ProgramBuffer& program() const = 0;
  // `count` configuration registers of one NP, through a configuration read.
  virtual void read_np_registers(uint32_t* out, const hw::Ident& np, uint32_t count) = 0;
  virtual size_t set_batch_size(size_t count, bool allocate_inputs) = 0;
  virtual void toggle_learn(bool enable) = 0;
  virtual bool learn_enabled() const = 0;
  // 32-bit words.
  virtual size_t learn_mem_size() const = 0;
  virtual void learn_mem(uint32_t* out) = 0;
  virtual void update_learn_mem(const uint32_t* words) = 0;
  virtual void unprogram() = 0;
  virtual Outputs fit(const Inputs& inputs, const std::vector<int>& labels) = 0;
  virtual Outputs forward(const Inputs& inputs) = 0;
  virtual Outputs predict(const Inputs& inputs) = 0;
  virtual bool enqueue(const Tensor& input, const int* label) = 0;
  virtual bool enqueue(uint32_t address, const int* label) = 0;
  virtual uint32_t scratch_alloc(size_t size) = 0;
  virtual void scratch_free(uint32_t address) = 0;
  // Null when no result is ready.
  virtual std::unique_ptr<Tensor> fetch() = 0;
  virtual std::unique_ptr<Dense> dequantize(const Dense& raw) = 0;
  // Borrowed; the driver list owns it.
  virtual HardwareDriver* driver() const = 0;

  // A device over `driver` (borrowed, outliving the device).
  static std::shared_ptr<HardwareDevice> create(HardwareDriver* driver);

 protected:
  // Destroyed only through the shared pointer made by create().
  ~HardwareDevice() = default;
};

// The version register of the top-level block; a board without one is told
// by its description ("Quill_v2" or "Quill_v1"), else 00.00.00.00.
HwVersion read_hw_version(const HardwareDriver& driver);

// Pulses the NP logic and configuration reset of TOP_CONTROL.
void reset_nps_logic_and_cfg(HardwareDriver* driver);

}  // namespace lumeq
