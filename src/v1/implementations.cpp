#include "v1/implementations.h"

#include "v1/compatibility_checker_impl.h"
#include "v1/io_recorder_impl.h"
#include "v1/layer_recorder_impl.h"
#include "v1/memory_sizer_impl.h"

namespace lumeq {
namespace v1 {

IpImplementations implementations() {
  IpImplementations impl;
  impl.make_checker = [](const Device* device, const HardwareConstraints* constraints) {
    return std::make_unique<CompatibilityCheckerImpl>(*device, constraints);
  };
  impl.make_memory_sizer = [] { return std::make_unique<MemorySizerImpl>(); };
  impl.make_io_recorder = [](const Device* device) { return std::make_unique<IoRecorderImpl>(*device); };
  impl.make_layer_recorder = [](const Device* device, const HardwareConstraints* constraints) {
    return std::make_unique<LayerRecorderImpl>(*device, constraints);
  };
  return impl;
}

}  // namespace v1
}  // namespace lumeq
