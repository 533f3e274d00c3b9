#include "model/backends.h"

#include <stdexcept>

#include "engine/software_backend.h"
#include "mapping/hardware_backend.h"
#include "mapping/hybrid_backend.h"

namespace lumeq {

std::map<BackendType, std::shared_ptr<Backend>>& get_backends() {
  static std::map<BackendType, std::shared_ptr<Backend>> backends;
  if (backends.empty()) {
    backends.emplace(BackendType::Software, std::make_shared<SoftwareBackend>());
    backends.emplace(BackendType::Hardware, std::make_shared<HardwareBackend>());
    backends.emplace(BackendType::Hybrid, std::make_shared<HybridBackend>());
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
