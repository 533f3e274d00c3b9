// Configuration and input descriptors and the descriptor memory of an engine.
#include <gtest/gtest.h>

#include "program/dma_desc_ops.h"
#include "program/program_test_util.h"

namespace lumeq {
namespace {

using program_test::expect_error;
using program_test::overflow_message;
using Words = std::vector<uint32_t>;

// Eight words. Word 0 is 0x10000001 when the flag is true and 0x00000001 when false. The count
// goes in word 2 and must fit 16 bits: 0xFFFF passes, and 0x10000 (65536) is refused with the
// width 16 named.
TEST(ConfigDescriptor, WriteAndRead) {
  EXPECT_EQ(dma::format_config_desc(true, 0x1000, 0, 10), (Words{0x10000001u, 0x1000, 10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dma::format_config_desc(false, 0x2000, 0x3000, 2), (Words{0x00000001u, 0x2000, 2, 0x3000, 0, 0, 0, 0}));
  EXPECT_EQ(dma::format_config_desc(true, 0, 0, 0xFFFF)[2], 0xFFFFu);
  expect_error<std::runtime_error>([] { dma::format_config_desc(true, 0x1000, 0, 0x10000); },
                                   overflow_message(65536, 16));
}

// One event engine and one dense (Hrc) engine, shared by the input tests below.
const dma::Event kEvents(dma::Engine(0x100, 32, 32));
const dma::Hrc kHrc(dma::Engine(0x200, 64, 64));

TEST(InputDescriptor, Events) {
  const auto desc = dma::format_input_desc(kEvents, 5, 0xA000, 0x20, 0xB000, 3, Shape{32, 32, 3}, 16, 8);
  // Job 5 sits in bits 16 and up of word 0 (5 << 16 | 0x2001), the word count in word 2, and label
  // 3 in the high half of word 4.
  EXPECT_EQ(desc, (Words{0x00052001u, 0xA000, 0x20, 0xB000, 3u << 16, 0, 0, 0}));
  // The word count field takes 24 bits, so 0xFFFFFF is the largest that passes.
  EXPECT_EQ(dma::format_input_desc(kEvents, 0, 0, 0xFFFFFF, 0, 1023, Shape{1}, 0, 0)[2], 0xFFFFFFu);
  EXPECT_EQ(dma::max_dma_events(), 8388607u);
}

TEST(InputDescriptor, DenseWithAndWithoutWindow) {
  // A dense descriptor takes 16 words. With no window, X is width times channels (32 * 3 = 96) and
  // S is 0.
  const auto whole = dma::format_input_desc(kHrc, 1, 0xA000, 999, 0xB000, 2, Shape{32, 32, 3}, 0, 0);
  ASSERT_EQ(whole.size(), 16u);
  EXPECT_EQ(whole[0], 0x00012001u);
  EXPECT_EQ(whole[1], 0xA000u);
  EXPECT_EQ(whole[2], 32u << 16 | 96u);  // L = 32, X = 96
  EXPECT_EQ(whole[3], 0u);              // S = 0
  EXPECT_EQ(whole[4], 0u);
  EXPECT_EQ(whole[7], 0xB000u);
  EXPECT_EQ(whole[8], 2u << 16);

  const auto window = dma::format_input_desc(kHrc, 1, 0xA000, 0, 0xB000, 0, Shape{32, 32, 3}, 16, 8);
  // With a 16 x 8 window, L is the window height 8 and X is 16 * 3 = 48, while S stays the full
  // row of 96. Word 4 repeats the L and X pair.
  EXPECT_EQ(window[2], 8u << 16 | 48u);  // L = 8, X = 48
  EXPECT_EQ(window[3], 96u);             // S = 96
  EXPECT_EQ(window[4], 8u << 16 | 48u);

  // X wider than 16 bits continues in the high half of word 3.
  const auto wide = dma::format_input_desc(kHrc, 0, 0, 0, 0, 0, Shape{2, 30000, 3}, 0, 0);
  // 30000 * 3 = 90000 does not fit 16 bits, so word 2 keeps its low half and word 3 its high bits.
  EXPECT_EQ(wide[2], 2u << 16 | (90000u & 0xFFFF));
  EXPECT_EQ(wide[3], 90000u & 0xFFFF0000u);
}

TEST(InputDescriptor, FieldOverflows) {
  struct Case {
    const char* what;
    const dma::Input* engine;
    uint32_t job_id, input_words, label;
    Shape shape;
    uint32_t window_width, window_height;
    uint64_t value;
    uint32_t width;
  };
  // Each case overflows one field: job (16 bits), event words (24), label (10), lines (16), stride
  // S of 30000 * 3 with a window (16), and window X of 30000 * 3 (16).
  const Case cases[] = {
      {"event job", &kEvents, 0x10000, 0, 0, Shape{1}, 0, 0, 65536, 16},
      {"event words", &kEvents, 0, 0x1000000, 0, Shape{1}, 0, 0, 16777216, 24},
      {"event label", &kEvents, 0, 0, 1024, Shape{1}, 0, 0, 1024, 10},
      {"dense lines", &kHrc, 0, 0, 0, Shape{70000, 1, 1}, 0, 0, 70000, 16},
      {"dense stride", &kHrc, 0, 0, 0, Shape{4, 30000, 3}, 2, 2, 90000, 16},
      {"dense window line", &kHrc, 0, 0, 0, Shape{4, 4, 3}, 30000, 2, 90000, 16},
      {"dense label", &kHrc, 0, 0, 1024, Shape{4, 4, 3}, 0, 0, 1024, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error<std::runtime_error>(
        [&] {
          dma::format_input_desc(*c.engine, c.job_id, 0, c.input_words, 0, c.label, c.shape, c.window_width,
                                 c.window_height);
        },
        overflow_message(c.value, c.width));
  }
}

TEST(DescriptorMemory, AllocatesOnceAndAtMost254) {
  // The memory starts at 0x4010, which is not aligned, so the ring has to be placed past padding.
  MemoryMgr memory(0x4010, 0x10000);
  dma::Engine engine(0x100, 32, 256);
  // The 255 request fails before anything is reserved, so the engine's address stays 0.
  expect_error<std::runtime_error>([&] { dma::alloc_dma_descriptors(&engine, &memory, 255); },
                                   "Can't allocate memory for more than 254 descriptors");
  EXPECT_EQ(engine.descriptors_address, 0u);
  // The ring starts at the next multiple of the engine's alignment.
  EXPECT_EQ(dma::alloc_dma_descriptors(&engine, &memory, 254), 0x4100u);
  // The reported use counts the 0xF0 bytes of padding plus 254 descriptors of 32 bytes: 240 + 8128
  // = 8368.
  EXPECT_EQ(memory.report().first, 0x4100u - 0x4010u + 254u * 32);
  EXPECT_EQ(engine.descriptors_address, 0x4100u);
  // A second allocation is refused while the engine still holds a ring address.
  expect_error<std::runtime_error>([&] { dma::alloc_dma_descriptors(&engine, &memory, 1); },
                                   "Memory for dma descriptors must be freed before allocating.");
}

}  // namespace
}  // namespace lumeq
