// Results of mapping checks. A layer that does not fit is reported as a value,
// never thrown: checks return a MappingStatus, a whole mapping returns the
// MappingStatusGroup of its failures, and the caller decides to throw.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumeq {

class Layer;

template <typename T>
class MappingStatusBase {
 public:
  bool failed = false;
  std::string message = "Success.";

  MappingStatusBase() = default;
  MappingStatusBase(const MappingStatusBase&) = default;
  MappingStatusBase(MappingStatusBase&&) = default;
  MappingStatusBase& operator=(const MappingStatusBase&) = default;
  MappingStatusBase& operator=(MappingStatusBase&&) = default;
  virtual ~MappingStatusBase() = default;

  virtual T& operator+=(const T& other) = 0;
  virtual std::string to_string() const = 0;

  // The value every check starts from and accumulates into.
  static T success() { return T(); }

  // Throws std::runtime_error carrying to_string() of the most derived object.
  [[noreturn]] void throw_exception() const { throw std::runtime_error(to_string()); }
};

class MappingStatus : public MappingStatusBase<MappingStatus> {
 public:
  // Empty when the status names no layer.
  std::string layer_name;

  // A failure about the named layer (an empty name names none).
  static MappingStatus failure(std::string layer_name, std::string message);

  // A failure of `layer`, named by get_name().
  static MappingStatus layer_error(const Layer& layer, std::string message);

  // "Not enough hardware components of type {} available. {} {} needed but
  // {} {} available."
  static MappingStatus component_error(const Layer& layer, const std::string& type_name, size_t needed,
                                       size_t available);
  static std::string component_message(const std::string& type_name, size_t needed, size_t available);

  // A failure joins this one: the first failure keeps its layer, later
  // messages are appended after a blank.
  MappingStatus& operator+=(const MappingStatus& other) override;
  // "Cannot map layer '{}'. {}", or the message alone without a layer name.
  std::string to_string() const override;

  bool operator==(const MappingStatus& other) const {
    return failed == other.failed && message == other.message && layer_name == other.layer_name;
  }
  bool operator!=(const MappingStatus& other) const { return !(*this == other); }
};

class MappingStatusGroup : public MappingStatusBase<MappingStatusGroup> {
 public:
  // The failed statuses, in the order they were added.
  std::vector<MappingStatus> statuses;

  // Appends a failed status unless an equal one is already held.
  void add(const MappingStatus& status);
  // Takes over the failures of another group (no duplicate test).
  MappingStatusGroup& operator+=(const MappingStatusGroup& other) override;
  // The group's message when empty, the status text for one status, else a
  // heading naming the first layer and one line per status.
  std::string to_string() const override;
};

}  // namespace lumeq
