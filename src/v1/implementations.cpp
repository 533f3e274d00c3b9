/*
 * Bundles the first generation's compatibility checker, memory sizer, I/O recorder and layer
 * recorder into one IpImplementations value.
 */
#include "v1/implementations.h"

#include "mapping/ip_implementations_of.h"

#include "v1/compatibility_checker_impl.h"
#include "v1/io_recorder_impl.h"
#include "v1/layer_recorder_impl.h"
#include "v1/memory_sizer_impl.h"

namespace lumeq {
namespace v1 {

IpImplementations implementations() {
  return ip_implementations_of<CompatibilityCheckerImpl, MemorySizerImpl, IoRecorderImpl, LayerRecorderImpl>();
}

}  // namespace v1
}  // namespace lumeq
