/*
 * Builds the second generation's backend from its checker, memory sizer and recorders, then adds
 * its FNP input padding rule.
 */
#include "v2/implementations.h"

#include "mapping/ip_implementations_of.h"

#include "v2/compatibility_checker_impl.h"
#include "v2/fnp_input_geometry.h"
#include "v2/io_recorder_impl.h"
#include "v2/layer_recorder_impl.h"
#include "v2/memory_sizer_impl.h"

namespace lumeq {
namespace v2 {

IpImplementations implementations() {
  IpImplementations impl =
      ip_implementations_of<CompatibilityCheckerImpl, MemorySizerImpl, IoRecorderImpl, LayerRecorderImpl>();
  // The rule hands back get_fnp_supported_padding's result cast to int.
  impl.fnp_supported_padding = [](const Layer& layer, bool flatten) {
    return static_cast<int>(get_fnp_supported_padding(layer, flatten));
  };
  return impl;
}

}  // namespace v2
}  // namespace lumeq
