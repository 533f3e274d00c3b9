/*
 * Owns one run-time loaded library: opened in the constructor, closed in the destructor, with
 * symbols looked up by name.
 */
#include "drivers/dl_handle.h"

#include <dlfcn.h>

namespace lumeq {

DlHandle::DlHandle(const char* name) : handle_(dlopen(name, RTLD_LAZY)) {
  if (handle_ == nullptr) throw DlHandleError();
}

DlHandle::~DlHandle() {
  dlclose(handle_);
}

void* DlHandle::sym(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace lumeq
