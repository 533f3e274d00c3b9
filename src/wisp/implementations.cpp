/*
 * Bundles the Wisp checker, memory sizer, IO recorder and layer recorder through
 * ip_implementations_of into the single IpImplementations value the per-IP backend uses.
 */
#include "wisp/implementations.h"

#include "mapping/ip_implementations_of.h"

#include "wisp/compatibility_checker_impl.h"
#include "wisp/io_recorder_impl.h"
#include "wisp/layer_recorder_impl.h"
#include "wisp/memory_sizer_impl.h"

namespace lumeq {
namespace wisp {

IpImplementations implementations() {
  return ip_implementations_of<CompatibilityCheckerImpl, MemorySizerImpl, IoRecorderImpl, LayerRecorderImpl>();
}

}  // namespace wisp
}  // namespace lumeq
