// Operations of the program and inference runtime that this build does not
// have yet: each refuses clearly instead of touching the board.
#include "device/hardware_device_impl.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

// Reports the operation by name through panic; being noreturn, it lets every stub below, including
// those that return a value, end without a return statement.
[[noreturn]] void not_available(const char* operation) {
  panic("HardwareDevice::%s is not available in this build", operation);
}

}  // namespace

// Each stub ignores its arguments and panics before any register, memory or program state is
// touched.
ProgramInfo HardwareDeviceImpl::program(const uint8_t*, size_t) { not_available("program"); }
ProgramInfo HardwareDeviceImpl::program_external_data(const uint8_t*, size_t, uint32_t) {
  not_available("program_external_data");
}
size_t HardwareDeviceImpl::set_batch_size(size_t, bool) { not_available("set_batch_size"); }
void HardwareDeviceImpl::toggle_learn(bool) { not_available("toggle_learn"); }
size_t HardwareDeviceImpl::learn_mem_size() const { not_available("learn_mem_size"); }
void HardwareDeviceImpl::learn_mem(uint32_t*) { not_available("learn_mem"); }
void HardwareDeviceImpl::update_learn_mem(const uint32_t*) { not_available("update_learn_mem"); }
void HardwareDeviceImpl::unprogram() { not_available("unprogram"); }
HardwareDevice::Outputs HardwareDeviceImpl::fit(const Inputs&, const std::vector<int>&) { not_available("fit"); }
HardwareDevice::Outputs HardwareDeviceImpl::forward(const Inputs&) { not_available("forward"); }
HardwareDevice::Outputs HardwareDeviceImpl::predict(const Inputs&) { not_available("predict"); }
bool HardwareDeviceImpl::enqueue(const Tensor&, const int*) { not_available("enqueue"); }
bool HardwareDeviceImpl::enqueue(uint32_t, const int*) { not_available("enqueue"); }
std::unique_ptr<Tensor> HardwareDeviceImpl::fetch() { not_available("fetch"); }

}  // namespace lumeq
