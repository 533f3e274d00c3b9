// A simulated board as the host reaches it: the board itself (BoardModel)
// behind a host driver whose transport is a function call. The driver does
// what a real one does once its link works, reading the board's version
// register, and from it places the scratch window the runtime uses; the
// board places its own from its memory map, so the two must agree.
#pragma once

#include <string>

#include "device/sim/board_model.h"
#include "drivers/host_driver.h"

namespace lumeq {

class SimulatedBoard : public BoardModel, public HostDriver {
 public:
  SimulatedBoard() : SimulatedBoard(Options()) {}
  explicit SimulatedBoard(const Options& options);

  const char* desc() const override { return desc_.c_str(); }
  // The smaller of the board's window and the driver's.
  uint32_t scratch_size() const override;
  void raw_read(uint32_t address, void* buffer, size_t size) const override { serve_read(address, buffer, size); }
  void raw_write(uint32_t address, const void* buffer, size_t size) override { serve_write(address, buffer, size); }

 private:
  std::string desc_;
};

}  // namespace lumeq
