/*
 * Names a component type by indexing a table laid out in enumerator order.
 */
#include "mapping/hw_type.h"

namespace lumeq {
namespace hw {

std::string to_string(Type type) {
  static const char* const names[] = {
      "None", "HRC", "CNP1", "CNP2", "FNP2", "FNP3", "SKIP_DMA_STORE", "TNP_B", "TNP_R", "SKIP_DMA_LOAD", "DMA",
  };
  const auto index = static_cast<uint32_t>(type);
  // Values past the table's end give "Unknown", so each new enumerator needs an entry at its
  // position.
  return index < sizeof(names) / sizeof(names[0]) ? names[index] : "Unknown";
}

}  // namespace hw
}  // namespace lumeq
