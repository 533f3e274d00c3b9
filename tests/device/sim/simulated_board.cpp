/*
 * Reads the board's version through its own driver calls, then clears the access log so tests
 * start with nothing recorded.
 */
#include "device/sim/simulated_board.h"

#include <algorithm>

#include "device/hardware_device.h"

namespace lumeq {

SimulatedBoard::SimulatedBoard(const Options& options) : BoardModel(options), desc_(options.desc) {
  hw_version_ = read_hw_version(*this);
  clear_accesses();
}

uint32_t SimulatedBoard::scratch_size() const {
  return std::min(scratch_bytes(), HostDriver::scratch_size());
}

}  // namespace lumeq
