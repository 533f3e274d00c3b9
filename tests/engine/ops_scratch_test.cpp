/*
 * Checks the per-thread scratch blocks behind Scratch<T>. A block taken while another is held is a
 * separate one that does not overlap it, and freed blocks serve later requests that fit. A free
 * block grows to the largest request, and each thread keeps its own blocks. Under
 * AddressSanitizer, free memory and bytes past a request are poisoned. Each test runs on a new
 * thread so that scratch::holding() starts from nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "engine/ops/scratch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace lumeq {
namespace {

using ops::Scratch;
namespace scratch = ops::scratch;

// Runs `body` on a thread of its own, whose blocks start empty.
template <class Body>
void on_fresh_thread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(Scratch, BlocksServeLaterCallsAndNeverTwoTakersAtOnce) {
  on_fresh_thread([] {
    const uint8_t* first = nullptr;
    {
      Scratch<uint8_t> a(1000);
      first = a.data();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
      // Taken while `a` is: another block, not overlapping.
      Scratch<int32_t> b(300);
      EXPECT_TRUE(reinterpret_cast<const uint8_t*>(b.end()) <= first ||
                  reinterpret_cast<const uint8_t*>(b.begin()) >= first + a.size());
      for (auto& v : b) v = 7;
      for (auto& v : a) v = 1;
      EXPECT_EQ(b[299], 7);
    }
    // Both blocks stay held after their owners go out of scope, though neither is in use.
    EXPECT_EQ(scratch::holding().blocks, 2u);
    // Later calls of the same sizes take the blocks already there.
    for (int call = 0; call < 3; ++call) {
      Scratch<uint8_t> a(1000);
      Scratch<int32_t> b(300);
      // The two requests may swap blocks, so either one may get the first 1000-byte block.
      EXPECT_TRUE(a.data() == first || reinterpret_cast<uint8_t*>(b.data()) == first);
      EXPECT_EQ(scratch::holding().blocks, 2u);
    }
  });
}

TEST(Scratch, AFreeBlockGrowsToTheLargestRequest) {
  on_fresh_thread([] {
    { Scratch<uint8_t> small(100); }
    { Scratch<uint8_t> large(5000); }
    EXPECT_EQ(scratch::holding().blocks, 1u);
    EXPECT_GE(scratch::holding().bytes, 5000u);
    { Scratch<uint8_t> again(3000); }  // fits: no new block
    EXPECT_EQ(scratch::holding().blocks, 1u);
    { Scratch<uint8_t> empty(0); }
    EXPECT_EQ(scratch::holding().blocks, 1u);
  });
}

TEST(Scratch, EachThreadHasItsOwnBlocksAndKeepsOnlyABoundedAmount) {
  on_fresh_thread([] {
    Scratch<uint8_t> mine(4096);
    on_fresh_thread([&] {
      EXPECT_EQ(scratch::holding().blocks, 0u);
      Scratch<uint8_t> theirs(4096);
      EXPECT_NE(theirs.data(), mine.data());
    });
  });
  on_fresh_thread([] {
    { Scratch<uint8_t> huge(scratch::kKeptBytes + 1); }
    EXPECT_EQ(scratch::holding().bytes, 0u);
    { Scratch<uint8_t> kept(1 << 20); }
    EXPECT_EQ(scratch::holding().bytes, size_t{1} << 20);
  });
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Scratch, FreeMemoryAndBytesPastTheRequestArePoisoned) {
  on_fresh_thread([] {
    const uint8_t* data = nullptr;
    {
      Scratch<uint8_t> a(100);
      data = a.data();
      EXPECT_FALSE(__asan_address_is_poisoned(data + 99));
      // Byte 99 is the last one requested; byte 107 lies past the 100 requested bytes and is
      // poisoned although it is inside the block.
      EXPECT_TRUE(__asan_address_is_poisoned(data + 100 + 7));
    }
    EXPECT_TRUE(__asan_address_is_poisoned(data));
  });
}
#endif

}  // namespace
}  // namespace lumeq
