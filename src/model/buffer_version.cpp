// Version texts of model buffers and the window of readable versions.
#include <stdexcept>
#include <string>

#include "model/buffer_format.h"
#include "model/serialization.h"
#include "model/version.h"

namespace lumeq {
namespace serialization {

const char* const minimum_compatible_version = "0.0.0";

uint64_t get_version(const std::string& text) {
  uint64_t packed = 0;
  size_t start = 0;
  for (int shift = 48; shift >= 16 && start <= text.size(); shift -= 16) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // std::stoi's own refusals (std::invalid_argument / std::out_of_range
    // "stoi") are what the reader reports for a text that is not numeric.
    // Negative parts wrap like the unsigned packing always did.
    packed += static_cast<uint64_t>(static_cast<int64_t>(std::stoi(part))) << shift;
    start = dot == std::string::npos ? text.size() + 1 : dot + 1;
  }
  return packed;
}

void check_version(const fb::Model& model) {
  if (!model.version() || model.version()->size() == 0) {
    return;
  }
  const std::string text = model.version()->str();
  const uint64_t stored = get_version(text);
  if (stored < get_version(minimum_compatible_version) || stored > get_version(version())) {
    throw std::runtime_error("Cannot deserialize the model: A model created with Lumeq " + text +
                             " is not supported by Lumeq " + version() + ".");
  }
}

}  // namespace serialization
}  // namespace lumeq
