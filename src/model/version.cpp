/*
 * Returns the library version text from static storage, never freed.
 */
#include "model/version.h"

namespace lumeq {

const char* version() {
  static const char kVersion[] = "2.19.1";
  return kVersion;
}

}  // namespace lumeq
