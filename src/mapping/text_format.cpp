/*
 * Builds the filled text by copying the pattern piece by piece, putting the next value wherever a
 * "{}" occurs.
 */
#include "mapping/text_format.h"

#include <string_view>

namespace lumeq {
namespace text {

std::string fill(const std::string& pattern, std::initializer_list<std::string> values) {
  constexpr std::string_view placeholder = "{}";
  std::string out;
  out.reserve(pattern.size());
  auto value = values.begin();
  size_t pos = 0;
  while (true) {
    const size_t found = pattern.find(placeholder, pos);
    // Once placeholders or values run out, the rest of the pattern is copied as it is; e.g.
    // fill("{}-{}", {"a"}) gives "a-{}".
    if (found == std::string::npos || value == values.end()) {
      out.append(pattern, pos, std::string::npos);
      return out;
    }
    out.append(pattern, pos, found - pos);
    out += *value++;
    pos = found + placeholder.size();
  }
}

}  // namespace text
}  // namespace lumeq
