/*
 * Keeps every recorded transfer in a locked in-memory list once HW_DUMP has switched recording on,
 * and at exit formats the list into word lines and writes it to the named file. hw_dump_debug_init
 * must run before the transfers to be recorded. debug_read and debug_write are the recording
 * hooks, and the exit handler uses format_hw_dump for the text.
 */
#include "drivers/hw_dump_debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/child_safe.h"

namespace lumeq {

namespace {

// Made when the library is loaded; the exit handler is registered later, so
// it runs before these are destroyed. A process forked while a thread of its
// parent recorded a transfer starts with none.
ChildSafe<std::vector<DebugEl>> debug_elements;
// Set once, before any driver exists; read by every transfer.
std::atomic<bool> debug_enabled{false};

void record(char kind, uint32_t address, const void* data, size_t size) {
  if (!debug_enabled) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes are copied into the element, so the caller's buffer may change as soon as the
  // transfer returns.
  DebugEl element{address, std::vector<uint8_t>(bytes, bytes + size), kind};
  debug_elements.lock()->push_back(std::move(element));
}

std::string word_line(char kind, uint32_t address, uint32_t word) {
  char text[32];
  std::snprintf(text, sizeof(text), "%c %08x %08x", kind, address, word);
  return text;
}

std::string tail_line(char kind, uint32_t address, const uint8_t* bytes, size_t count) {
  char text[32];
  int at = std::snprintf(text, sizeof(text), "%c %08x ", kind, address);
  for (size_t i = count; i > 0; --i) {
    // Bytes are printed last first, as a little-endian value: tail bytes 01 02 written at 0x10
    // give "w 00000010 0201".
    at += std::snprintf(text + at, sizeof(text) - at, "%02x", bytes[i - 1]);
  }
  return text;
}

void flush_hw_dump_mem() {
  if (!debug_enabled) return;
  const char* path = std::getenv("HW_DUMP");
  // HW_DUMP is read again at exit, so the file named at that moment is the one written; if it is
  // unset by then, nothing is written.
  if (path == nullptr) return;
  std::printf("Saving hardware dump to %s\n", path);
  std::fflush(stdout);
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  const std::string text = format_hw_dump(*debug_elements.lock());
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace

void hw_dump_debug_init() {
  if (debug_enabled) return;
  const char* path = std::getenv("HW_DUMP");
  if (path == nullptr) return;
  std::printf("Debug will be at %s as hardware dump file at exit...\n", path);
  std::fflush(stdout);
  debug_enabled = true;
  std::atexit(flush_hw_dump_mem);
}

void debug_read(uint32_t address, const void* data, size_t size) {
  record('r', address, data, size);
}

void debug_write(uint32_t address, const void* data, size_t size) {
  record('w', address, data, size);
}

std::string format_hw_dump(const std::vector<DebugEl>& elements) {
  std::string out;
  std::string pending;
  uint64_t run = 0;
  auto emit_pending = [&] {
    if (run > 1) {
      out += pending + "  // * " + std::to_string(run) + "\n";
    } else if (!pending.empty()) {
      out += pending + "\n";
    }
  };
  for (const DebugEl& element : elements) {
    uint32_t address = element.address;
    const size_t words = element.bytes.size() / 4;
    for (size_t i = 0; i < words; ++i, address += 4) {
      uint32_t word;
      // The word is taken in host byte order.
      std::memcpy(&word, element.bytes.data() + 4 * i, 4);
      std::string line = word_line(element.kind, address, word);
      // Only reads fold; repeated identical writes each keep their own line. The pending line
      // carries over from one transfer to the next, so two one-word reads of 0x2a at 0xa0 end as
      // "r 000000a0 0000002a  // * 2".
      if (line == pending && line[0] == 'r') {
        ++run;
      } else {
        emit_pending();
        pending = std::move(line);
        run = 1;
      }
    }
    const size_t tail = element.bytes.size() % 4;
    if (tail != 0) {
      out += tail_line(element.kind, address, element.bytes.data() + 4 * words, tail) + "\n";
    }
    if (run == 1) out += "\n";
  }
  emit_pending();
  return out;
}

}  // namespace lumeq
