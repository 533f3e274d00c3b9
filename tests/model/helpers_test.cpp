/*
 * Checks the shared helpers: panic formats its message printf-style into a runtime_error and keeps
 * at most 256 characters of it, version gives the same fixed text on every call, and time_ms
 * advances across msleep.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "model/helpers.h"
#include "model/version.h"

namespace {

// Returns the text panic threw, or "no exception" if it returned, so each test can compare the
// message directly.
std::string panic_text(const char* format, int a, int b) {
  try {
    panic(format, a, b);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(Panic, FormatsItsArguments) {
  EXPECT_EQ(panic_text("%d cannot fit in a %d bits signed integer.", 300, 8),
            "300 cannot fit in a 8 bits signed integer.");
}

TEST(Panic, CutsLongMessagesAt256Characters) {
  const std::string long_text(300, 'x');
  try {
    panic("%s", long_text.c_str());
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), long_text.substr(0, 256));
  }
}

TEST(Panic, EmptyMessageStillThrows) {
  EXPECT_THROW(panic("%s", ""), std::runtime_error);
}

TEST(Version, IsStable) {
  EXPECT_STREQ(lumeq::version(), "2.19.1");
  EXPECT_EQ(lumeq::version(), lumeq::version());
}

TEST(Clock, IsMonotonicAndSleeps) {
  const int64_t start = time_ms();
  msleep(20);
  EXPECT_GE(time_ms() - start, 19);
  kick_watchdog();
}

}  // namespace
