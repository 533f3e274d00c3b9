// Process-wide C-linkage helpers shared by every subsystem.
#pragma once

#include <cstdint>

extern "C" {

// Formats printf-style (at most 256 characters) and throws std::runtime_error
// carrying the text.
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Monotonic clock in milliseconds.
int64_t time_ms();

// Sleeps for a number of milliseconds.
void msleep(uint32_t ms);

// Watchdog hook called by the device inference loop; nothing to do on a host.
void kick_watchdog();
}
