// Fills the "{}" placeholders of the mapping messages.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>

namespace lumeq {
namespace text {

inline std::string to_text(const std::string& value) { return value; }
inline std::string to_text(const char* value) { return value; }
template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
std::string to_text(T value) {
  return std::to_string(+value);  // unary + prints 8-bit integers as numbers
}

// Replaces each "{}" of the pattern, left to right, by the next value; a
// placeholder without a value stays as it is, a value without one is dropped.
std::string fill(const std::string& pattern, std::initializer_list<std::string> values);

template <typename... Args>
std::string format(const std::string& pattern, const Args&... args) {
  return fill(pattern, {to_text(args)...});
}

}  // namespace text
}  // namespace lumeq
