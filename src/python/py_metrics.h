// The named 64-bit integer statistics that models and hardware devices fill
// during inferences, shown to Python as `Metrics`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumeq {
namespace python {

class PyMetrics {
 public:
  void set(const std::string& name, int64_t value) { values_[name] = value; }

  // Throws std::invalid_argument "<name> : no such metrics" when absent.
  int64_t get(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) {
      throw std::invalid_argument(name + " : no such metrics");
    }
    return found->second;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& entry : values_) {
      names.push_back(entry.first);
    }
    return names;
  }

  void clear() { values_.clear(); }

 private:
  std::unordered_map<std::string, int64_t> values_;
};

}  // namespace python
}  // namespace lumeq
