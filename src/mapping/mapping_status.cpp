/*
 * Builds and merges mapping failures. A MappingStatus keeps one layer name and a message that
 * grows as failures join it. A MappingStatusGroup keeps each distinct failed status and renders
 * them as a list. Both merges ignore a status that has not failed, so success() can start an
 * accumulation.
 */
#include "mapping/mapping_status.h"

#include "model/layer.h"

#include <algorithm>

#include "mapping/text_format.h"

namespace lumeq {

MappingStatus MappingStatus::failure(std::string layer_name, std::string message) {
  MappingStatus status;
  status.failed = true;
  status.message = std::move(message);
  status.layer_name = std::move(layer_name);
  return status;
}

std::string MappingStatus::component_message(const std::string& type_name, size_t needed, size_t available) {
  // The verb agrees with each count: needed 1 and available 0 reads "1 is needed but 0 are
  // available."
  auto verb = [](size_t count) { return count == 1 ? "is" : "are"; };
  return text::format("Not enough hardware components of type {} available. {} {} needed but {} {} available.",
                      type_name, needed, verb(needed), available, verb(available));
}

MappingStatus& MappingStatus::operator+=(const MappingStatus& other) {
  if (!other.failed) {
    return *this;
  }
  // The first failure takes the other's layer name and message, so the default "Success." text is
  // dropped.
  if (!failed) {
    failed = true;
    layer_name = other.layer_name;
    message = other.message;
  } else {
    // Later failures keep the first layer: messages "A" then "B" give "A B".
    message += " " + other.message;
  }
  return *this;
}

std::string MappingStatus::to_string() const {
  if (layer_name.empty()) {
    return message;
  }
  return text::format("Cannot map layer '{}'. {}", layer_name, message);
}

void MappingStatusGroup::add(const MappingStatus& status) {
  // Equality covers the layer name too, so the same message on two layers is kept twice.
  if (!status.failed || std::find(statuses.begin(), statuses.end(), status) != statuses.end()) {
    return;
  }
  statuses.push_back(status);
  failed = true;
}

MappingStatusGroup& MappingStatusGroup::operator+=(const MappingStatusGroup& other) {
  if (!other.failed) {
    return *this;
  }
  // The group message is taken only from the first failed group that joins.
  if (!failed) {
    failed = true;
    message = other.message;
  }
  // Adding a group to itself doubles its statuses.
  if (&other == this) {
    const std::vector<MappingStatus> own = statuses;  // a range may not be inserted into itself
    statuses.insert(statuses.end(), own.begin(), own.end());
  } else {
    statuses.insert(statuses.end(), other.statuses.begin(), other.statuses.end());
  }
  return *this;
}

std::string MappingStatusGroup::to_string() const {
  if (statuses.empty()) {
    return message;
  }
  if (statuses.size() == 1) {
    return statuses.front().to_string();
  }
  // The heading names only the first status's layer. Each line then names its own layer, or gives
  // the bare message when it has none.
  std::string out = text::format("Cannot map layer '{}':", statuses.front().layer_name);
  for (const auto& status : statuses) {
    out += status.layer_name.empty() ? text::format("\n  * {}", status.message)
                                     : text::format("\n  * Layer '{}': {}", status.layer_name, status.message);
  }
  return out;
}

MappingStatus MappingStatus::layer_error(const Layer& layer, std::string message) {
  return failure(layer.get_name(), std::move(message));
}

MappingStatus MappingStatus::component_error(const Layer& layer, const std::string& type_name, size_t needed,
                                             size_t available) {
  return failure(layer.get_name(), component_message(type_name, needed, available));
}

}  // namespace lumeq
