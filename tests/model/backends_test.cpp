/*
 * Checks the backend registry: the software, hardware and hybrid backends are present and report
 * their own type, repeated lookups return the same object, an unknown type is refused with a fixed
 * message, and clearing the registry makes the next lookup build a fresh backend.
 */
#include <gtest/gtest.h>

#include "model/backends.h"

namespace lumeq {
namespace {

TEST(Backends, Registry) {
  EXPECT_TRUE(has_backend(BackendType::Software));
  EXPECT_FALSE(has_backend(static_cast<BackendType>(3)));
  const auto software = get_backend(BackendType::Software);
  EXPECT_EQ(software->type(), BackendType::Software);
  EXPECT_EQ(get_backend(BackendType::Software), software);
  for (BackendType type : {BackendType::Hardware, BackendType::Hybrid}) {
    EXPECT_EQ(get_backend(type)->type(), type);
  }
  try {
    get_backend(static_cast<BackendType>(3));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Requested backend not available.");
  }
  // Emptied through the reference, the registry fills itself again.
  get_backends().clear();
  EXPECT_TRUE(has_backend(BackendType::Software));
  EXPECT_NE(get_backend(BackendType::Software), software);
}

}  // namespace
}  // namespace lumeq
