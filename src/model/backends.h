// The process-wide registry of mapping backends, one shared instance per
// backend type.
#pragma once

#include <map>
#include <memory>

#include "mapping/backend.h"

namespace lumeq {

// The registry, filled with the library's backends as the library loads and
// whenever found empty.
std::map<BackendType, std::shared_ptr<Backend>>& get_backends();
// The registered backend of `type`; std::runtime_error "Requested backend
// not available." when there is none.
std::shared_ptr<Backend> get_backend(BackendType type);
bool has_backend(BackendType type);

}  // namespace lumeq
