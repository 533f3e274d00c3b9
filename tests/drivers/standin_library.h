// A stand-in link library held loaded by the test, so that its call log
// and memory outlive the driver that loads it by the same path.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace lumeq {
namespace test {

class StandinLibrary {
 public:
  // `name` is "mpsse" or "jlinkarm"; `variant` "lib" (complete) or
  // "partial" (one entry point missing).
  StandinLibrary(const std::string& name, const char* dir = LUMEQ_STANDIN_DIR)
      : path_(std::string(dir) + "/lib" + name + ".so"), prefix_(name == "mpsse" ? "mpsse" : "jlink") {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("no stand-in " + path_);
    reset();
  }
  ~StandinLibrary() { dlclose(handle_); }
  StandinLibrary(const StandinLibrary&) = delete;
  StandinLibrary& operator=(const StandinLibrary&) = delete;

  const char* path() const { return path_.c_str(); }
  std::string log() const { return function<const char* (*)()>("_standin_log")(); }
  void reset() const { function<void (*)()>("_standin_reset")(); }
  template <typename Function>
  Function function(const char* suffix) const {
    void* address = dlsym(handle_, (prefix_ + suffix).c_str());
    if (address == nullptr) throw std::runtime_error(std::string("stand-in lacks ") + suffix);
    return reinterpret_cast<Function>(address);
  }

 private:
  std::string path_;
  std::string prefix_;
  void* handle_;
};

}  // namespace test
}  // namespace lumeq
