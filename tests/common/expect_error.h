// Exception assertions shared by the C++ test suites.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace lumeq {
namespace test {

// Expects `f` to throw exactly E (or a subclass) with the text `what`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, text: " << e.what() << "; expected: " << what;
  }
}

}  // namespace test
}  // namespace lumeq
