#include "v2/implementations.h"

#include "v2/compatibility_checker_impl.h"
#include "v2/fnp_input_geometry.h"
#include "v2/io_recorder_impl.h"
#include "v2/layer_recorder_impl.h"
#include "v2/memory_sizer_impl.h"

namespace lumeq {
namespace v2 {

IpImplementations implementations() {
  IpImplementations impl;
  impl.make_checker = [](const Device* device, const HardwareConstraints* constraints) {
    return std::make_unique<CompatibilityCheckerImpl>(*device, *constraints);
  };
  impl.make_memory_sizer = [] { return std::make_unique<MemorySizerImpl>(); };
  impl.make_io_recorder = [](const Device* device) { return std::make_unique<IoRecorderImpl>(*device); };
  impl.make_layer_recorder = [](const Device* device, const HardwareConstraints* constraints) {
    return std::make_unique<LayerRecorderImpl>(*device, *constraints);
  };
  impl.fnp_supported_padding = [](const Layer& layer, bool flatten) {
    return static_cast<int>(get_fnp_supported_padding(layer, flatten));
  };
  return impl;
}

}  // namespace v2
}  // namespace lumeq
