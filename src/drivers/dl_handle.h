// A library loaded at run time (closed transports such as probe or SPI
// adapter libraries).
#pragma once

#include <exception>

namespace lumeq {

// Thrown when a library cannot be loaded.
class DlHandleError : public std::exception {};

class DlHandle {
 public:
  // Loads `name` with lazy symbol binding; throws DlHandleError when the
  // loader refuses it. Prints nothing.
  explicit DlHandle(const char* name);
  ~DlHandle();
  DlHandle(const DlHandle&) = delete;
  DlHandle& operator=(const DlHandle&) = delete;

  // The address of `name` in the library, null when absent.
  void* sym(const char* name) const;

 private:
  void* handle_;
};

}  // namespace lumeq
