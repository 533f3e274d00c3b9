#include "model/backends.h"

#include <stdexcept>

#include "engine/software_backend.h"

namespace lumeq {

std::map<BackendType, std::shared_ptr<Backend>>& get_backends() {
  static std::map<BackendType, std::shared_ptr<Backend>> backends;
  if (backends.empty()) {
    // The hardware and hybrid backends join this table when the library
    // has them; until then asking for them is refused by get_backend.
    backends.emplace(BackendType::Software, std::make_shared<SoftwareBackend>());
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
