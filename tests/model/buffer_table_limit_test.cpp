// How many tables a model buffer may hold. FlatBuffers' verifier stops at a
// count of tables entered; the count grows with the buffer, one table per 8
// bytes above the verifier's own million, so that the models the writer
// writes read back whatever their number of layers, while a buffer that
// claims more tables than its bytes hold is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "model/bounded_read.h"
#include "model/buffer_format.h"
#include "model/concatenation_chain.h"
#include "model/crafted_buffers.h"
#include "model/model.h"
#include "model/round_trip.h"

namespace lumeq {
namespace {

using bounded_read::exit_with_refusal;
using round_trip::read_back;

TEST(BufferTableLimit, OneTablePerEightBytesAboveTheVerifiersOwnMillion) {
  const struct {
    size_t size;
    uint32_t tables;
  } cases[] = {
      {0, 1000000},
      {8000007, 1000000},
      {8000008, 1000001},
      {40000000, 5000000},
      // The largest buffer the reader verifies, one byte below the format's
      // 2^31 - 1.
      {2147483646, 268435455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto options = serialization::verifier_options(c.size);
    EXPECT_EQ(options.max_tables, c.tables);
    EXPECT_EQ(options.max_depth, 64u);
    EXPECT_TRUE(options.check_alignment);
  }
}

// A model whose learning dictionary lists one entry a million times: the
// verifier enters 1,000,011 tables. In 8 bytes a table it is verified, and
// read up to its missing learning type; in 8 bytes fewer it claims more
// tables than its bytes hold and is refused by the verifier, within the
// memory and CPU time of a bounded read.
TEST(BufferTableLimitDeathTest, MoreTablesThanOnePerEightBytesAreRefused) {
  const size_t times = 1000000;
  const size_t tables = times + 11;
  EXPECT_EXIT(exit_with_refusal(crafted::learning_tables_in(times, 8 * tables), "Learning type not found."),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_refusal(crafted::learning_tables_in(times, 8 * tables - 8), "Unable to parse model."),
              ::testing::ExitedWithCode(0), "");
}

// The least CPU time, of three reads, that `bytes` take to be refused;
// exits with 2 when they are read.
double least_cpu_seconds_to_refuse(const std::vector<uint8_t>& bytes) {
  return bounded_read::least_cpu_seconds([&] {
    try {
      read_back(bytes);
    } catch (const std::exception&) {
      return;
    }
    std::exit(2);
  });
}

// Buffers of one table per 8 bytes, the most the verifier enters, are read
// in time proportional to their size: four times the tables, about four
// times the CPU time (the bound allows ten).
TEST(BufferTableLimitDeathTest, ATablePerEightBytesIsReadInTimeProportionalToTheSize) {
  const auto small = crafted::learning_tables_in(1000000, 8 * 1000011);
  const auto large = crafted::learning_tables_in(4000000, 8 * 4000011);
  EXPECT_EXIT(
      {
        bounded_read::cap_cpu_time();
        const double small_seconds = least_cpu_seconds_to_refuse(small);
        const double large_seconds = least_cpu_seconds_to_refuse(large);
        std::fprintf(stderr, "%zu bytes: %.4f s, %zu bytes: %.4f s\n", small.size(), small_seconds, large.size(),
                     large_seconds);
        std::exit(large_seconds < 10 * small_seconds ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Chains of Concatenates just below and just above a million tables:
// 249,997 layers make 999,998 tables and 250,000 make 1,000,010, in 40 MB.
// Each reads back, and writes the same bytes. Some 400 MB and 8 s here, a
// minute and more than twice the memory under the sanitizers, where the
// limit itself is checked by the crafted buffers above and the reader's
// paths by shorter chains.
TEST(BufferTableLimit, ModelsOfAMillionTablesReadBack) {
  if (bounded_read::kSanitized) {
    GTEST_SKIP() << "a million tables take a minute under the sanitizers";
  }
  for (const size_t count : {249997u, 250000u}) {
    SCOPED_TRACE(count);
    // The written model is released before the read, which takes as much.
    const auto bytes = concatenation_chain(count)->to_buffer();
    // What the reader's limit relies on: 8 bytes or more a table.
    EXPECT_GE(bytes.size(), 8 * (10 + 4 * count));
    std::unique_ptr<Model> read;
    try {
      read = read_back(bytes);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(read->get_layer_count(), count + 1);
    EXPECT_EQ(read->get_layer(count)->output_dimensions(), Shape({1, 1, static_cast<uint32_t>(2 * count)}));
    EXPECT_EQ(read->to_buffer(), bytes);
  }
}

}  // namespace
}  // namespace lumeq
