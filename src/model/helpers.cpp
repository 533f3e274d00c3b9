/*
 * Implements the C-linkage helpers: panic formats and throws, time_ms reads the monotonic clock,
 * and msleep sleeps through signal interruptions.
 */
#include "model/helpers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

extern "C" {

void panic(const char* format, ...) {
  char text[257];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 256 characters plus the terminator; written is the full length it would
  // have had.
  const int written = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (written <= 0) {
    // Nothing could be formatted: still leave by an exception the caller can
    // catch rather than ending the process.
    throw std::runtime_error("panic called with an empty or invalid message");
  }
  throw std::runtime_error(text);
}

int64_t time_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void msleep(uint32_t ms) {
  if (ms == 0) return;
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  // On EINTR it sleeps again for the time left; any other failure ends the wait.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

void kick_watchdog() {}
}
