#include "model/backends.h"

#include <stdexcept>

#include "engine/software_backend.h"
#include "mapping/hardware_backend.h"
#include "mapping/hybrid_backend.h"

namespace lumeq {
namespace {

std::map<BackendType, std::shared_ptr<Backend>> library_backends() {
  return {{BackendType::Software, std::make_shared<SoftwareBackend>()},
          {BackendType::Hardware, std::make_shared<HardwareBackend>()},
          {BackendType::Hybrid, std::make_shared<HybridBackend>()}};
}

// Made as the library loads, not at the first mapping: two threads mapping
// first would both fill it, and a static made at first use is guarded by a
// lock that a process forked meanwhile would find held for good.
std::map<BackendType, std::shared_ptr<Backend>> backends = library_backends();

}  // namespace

std::map<BackendType, std::shared_ptr<Backend>>& get_backends() {
  if (backends.empty()) {
    backends = library_backends();
  }
  return backends;
}

std::shared_ptr<Backend> get_backend(BackendType type) {
  try {
    return get_backends().at(type);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Requested backend not available.");
  }
}

bool has_backend(BackendType type) { return get_backends().count(type) != 0; }

}  // namespace lumeq
