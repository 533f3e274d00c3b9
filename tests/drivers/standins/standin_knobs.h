// What the stand-in libraries share: knobs read from the environment at
// each call (so a test changes them with setenv between calls, and a child
// process gets them from its environment) and a call log that tests read
// through an exported function, or from the file named by <PREFIX>_LOG.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace standin {

inline const char* knob(const char* name) { return std::getenv(name); }

inline long knob_number(const char* name, long otherwise) {
  const char* text = knob(name);
  return text == nullptr ? otherwise : std::strtol(text, nullptr, 0);
}

// "<call>:<value>" knobs: the value for `call`, or `otherwise`.
inline long knob_for(const char* name, const char* call, long otherwise) {
  const char* text = knob(name);
  if (text == nullptr) return otherwise;
  const size_t length = std::strlen(call);
  if (std::strncmp(text, call, length) != 0 || text[length] != ':') return otherwise;
  return std::strtol(text + length + 1, nullptr, 0);
}

// "address=value,address=value" (hexadecimal) preloads of 32-bit words.
inline std::map<uint32_t, uint32_t> knob_words(const char* name) {
  std::map<uint32_t, uint32_t> words;
  const char* text = knob(name);
  while (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const auto address = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    if (*end != '=') break;
    const auto value = static_cast<uint32_t>(std::strtoul(end + 1, &end, 16));
    words[address] = value;
    text = *end == ',' ? end + 1 : end;
  }
  return words;
}

class CallLog {
 public:
  explicit CallLog(const char* file_knob) : file_knob_(file_knob) {}
  void add(const std::string& line) {
    text_ += line + "\n";
    if (const char* file = knob(file_knob_)) {
      if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
      }
    }
  }
  const char* text() const { return text_.c_str(); }
  void clear() { text_.clear(); }

 private:
  const char* file_knob_;
  std::string text_;
};

inline std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

}  // namespace standin
