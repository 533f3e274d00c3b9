/*
 * Checks the wisp TNP-R formatting functions that append 32-bit words to a memory image: FSRAM
 * projection weights, TSRAM state-updating and output variables, post-processing words and input
 * shifts. Each call appends to the vector it is given and keeps the words already there. Expected
 * words are built from shifts and masks, so each field's bit position can be read off. The last
 * test runs refused inputs through a table; each must throw std::runtime_error with the given
 * message and leave the image exactly as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/expect_error.h"
#include "wisp/tnp_r_weights_formatting.h"

namespace lumeq {
namespace {

using Words = std::vector<uint32_t>;

template <typename T>
std::unique_ptr<Dense> tensor(TensorType type, const Shape& shape, const std::vector<T>& values,
                              Dense::Layout layout = Dense::Layout::RowMajor) {
  // Copies the raw bytes of values into a new tensor; the byte count is elements times sizeof(T),
  // so T must have the element size of type to fill the shape.
  return Dense::copy(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T), type, shape, layout);
}

std::unique_ptr<Dense> i8(const std::vector<int8_t>& v) {
  return tensor(TensorType::int8, Shape{uint32_t(v.size())}, v);
}
std::unique_ptr<Dense> u8(const std::vector<uint8_t>& v) {
  return tensor(TensorType::uint8, Shape{uint32_t(v.size())}, v);
}
std::unique_ptr<Dense> i16(const std::vector<int16_t>& v) {
  return tensor(TensorType::int16, Shape{uint32_t(v.size())}, v);
}
std::unique_ptr<Dense> u16(const std::vector<uint16_t>& v) {
  return tensor(TensorType::uint16, Shape{uint32_t(v.size())}, v);
}

TEST(TnpRFormats, ProjectionBlocksOfEightColumnsRowByRow) {
  // 3 x 10, element (r, c) = 10r + c + 1; then a 1 x 1 out_proj of -1.
  std::vector<int8_t> values;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 10; ++c) {
      values.push_back(static_cast<int8_t>(10 * r + c + 1));
    }
  }
  const auto in_proj = tensor(TensorType::int8, Shape{3, 10}, values);
  const auto out_proj = tensor<int8_t>(TensorType::int8, Shape{1, 1}, {-1});
  // Packs four bytes lowest first: a in bits 0-7, d in bits 24-31.
  auto bytes = [](int a, int b, int c, int d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
  };
  // Ten columns take two blocks of eight. Each row of a block takes two words, unused columns are
  // zero, and out_proj's -1 is stored as the byte 0xFF.
  const Words expected = {
      bytes(1, 2, 3, 4),    bytes(5, 6, 7, 8),     // row 0, columns 0-7
      bytes(11, 12, 13, 14), bytes(15, 16, 17, 18),  // row 1
      bytes(21, 22, 23, 24), bytes(25, 26, 27, 28),  // row 2
      bytes(9, 10, 0, 0),   0,                       // row 0, columns 8-9
      bytes(19, 20, 0, 0),  0,
      bytes(29, 30, 0, 0),  0,
      0xFF,                 0,                       // out_proj
  };
  // Appended behind what the image already holds.
  Words out = {7};
  // The words land after the existing 7 rather than replacing it.
  wisp::format_fsram_weights(&out, *in_proj, *out_proj);
  Words after_seven = {7};
  after_seven.insert(after_seven.end(), expected.begin(), expected.end());
  EXPECT_EQ(out, after_seven);

  // The same elements stored column-major give the same words.
  std::vector<int8_t> column_major;
  for (int c = 0; c < 10; ++c) {
    for (int r = 0; r < 3; ++r) {
      // values[10 * r + c] is element (r, c) of the row-major array; looping over c outside r
      // produces column-major order.
      column_major.push_back(values[10 * r + c]);
    }
  }
  const auto transposed = tensor(TensorType::int8, Shape{3, 10}, column_major, Dense::Layout::ColMajor);
  Words again;
  wisp::format_fsram_weights(&again, *transposed, *out_proj);
  EXPECT_EQ(again, expected);
}

TEST(TnpRFormats, StateUpdateWords) {
  Words out;
  wisp::format_tsram_state_updating_var(&out, *i16({3, -1}), *i16({-2, 0x7FFF}), *i8({-1, 15}), *u8({1, 255}),
                                        *i8({5, -32}));
  // Two words per element. The first holds the first tensor in bits 16-31 and the second (A_real)
  // in bits 0-15. The next holds the third tensor as 5 bits at bit 0, the fourth in bits 5-12 and
  // the fifth as 6 bits from bit 13, with negatives in two's complement: -1 gives 31 and -32 gives
  // 32.
  EXPECT_EQ(out, (Words{(3u << 16) | 0xFFFEu, 31u | (1u << 5) | (5u << 13),  //
                        0xFFFF7FFFu, 15u | (255u << 5) | (32u << 13)}));
}

TEST(TnpRFormats, OutputWords) {
  Words out;
  wisp::format_tsram_output_var(&out, *u16({2, 0xFFFF}), *i8({1, 31}), *i8({3, 127}), *u8({5, 0}));
  // uint8 scales are accepted as well as uint16. Here shift -1 gives 63, bias -1 gives 255 and
  // bias_shift 31 gives 3 in bits 30-31 plus 7 in the next word.
  wisp::format_tsram_output_var(&out, *u8({1}), *i8({-1}), *i8({-1}), *u8({31}));
  // Scale in bits 0-15, output shift as 6 bits at bit 16, bias as 8 bits at bit 22, and
  // bias_shift's low two bits at bit 30 with its upper three bits in the second word: 5 gives 1
  // and 1.
  EXPECT_EQ(out, (Words{2u | (1u << 16) | (3u << 22) | (1u << 30), 1u,  // bias_shift straddles the halves
                        0xFFFFu | (31u << 16) | (127u << 22), 0u,       //
                        1u | (63u << 16) | (255u << 22) | (3u << 30), 7u}));
}

TEST(TnpRFormats, PostProcessingAndInputShiftWords) {
  Words out;
  wisp::format_tsram_post_processing_output_var(&out, 32, 100);
  // The post-processing input shift appends only a pair of zero words.
  wisp::format_tsram_post_processing_input_shift(&out);
  EXPECT_EQ(out, (Words{1u | (59u << 16) | (100u << 22), 0u, 0u, 0u}));

  // 16-bit input: each shift written twice, four channels to a word.
  Words wide;
  wisp::format_tsram_input_shift(&wide, *u8({3, 5}), 16);
  EXPECT_EQ(wide, (Words{3u | 3u << 3 | 5u << 6 | 5u << 9, 0u}));
  // 8-bit input: eight channels to a word; the last word partly filled.
  Words narrow;
  // Ten channels fill one word with eight 3-bit shifts, the eighth being 0, and start a second
  // with 6 and 7; each data word is followed by a zero word.
  wisp::format_tsram_input_shift(&narrow, *u8({1, 2, 3, 4, 5, 6, 7, 0, 6, 7}), 8);
  EXPECT_EQ(narrow, (Words{1u | 2u << 3 | 3u << 6 | 4u << 9 | 5u << 12 | 6u << 15 | 7u << 18, 0u,
                           6u | 7u << 3, 0u}));
  Words none;
  // All-zero shifts still append their word pair rather than nothing.
  wisp::format_tsram_input_shift(&none, *u8({0, 0, 0, 0, 0, 0, 0, 0}), 8);
  EXPECT_EQ(none, (Words{0u, 0u}));
}

struct Refusal {
  std::string name;
  std::function<void(Words*)> call;
  std::string message;
};

TEST(TnpRFormats, RefusalsLeaveTheImageUnchanged) {
  const auto a = i16({0, 0});
  const auto zeros = i8({0, 0});
  const auto ones = u8({1, 1});
  // The typeid name in the A_real message is implementation-defined, so it is built the same way
  // here instead of written out.
  const std::vector<Refusal> rows = {
      {"internal_state_outputs_shift 16",
       [&](Words* w) { wisp::format_tsram_state_updating_var(w, *a, *a, *i8({0, 16}), *ones, *zeros); },
       "16 cannot fit in a 5 bits signed integer."},
      {"new_state_shift -33",
       [&](Words* w) { wisp::format_tsram_state_updating_var(w, *a, *a, *zeros, *ones, *i8({0, -33})); },
       "-33 cannot fit in a 6 bits signed integer."},
      {"A_real of another type",
       [&](Words* w) { wisp::format_tsram_state_updating_var(w, *a, *zeros, *zeros, *ones, *zeros); },
       "Wrong requested type " + std::string(typeid(int16_t).name()) + " for a tensor of type int8."},
      {"bias_shift 32", [&](Words* w) { wisp::format_tsram_output_var(w, *ones, *zeros, *zeros, *u8({0, 32})); },
       "32 cannot fit in a 5 bits unsigned integer."},
      {"output shift 32", [&](Words* w) { wisp::format_tsram_output_var(w, *ones, *i8({32, 0}), *zeros, *ones); },
       "32 cannot fit in a 6 bits signed integer."},
      {"int16 scales", [&](Words* w) { wisp::format_tsram_output_var(w, *a, *zeros, *zeros, *ones); },
       "Error when formattting output scale : Unsupported output scales type in TSRAM formatting."},
      {"short bias", [&](Words* w) { wisp::format_tsram_output_var(w, *ones, *zeros, *i8({0}), *ones); },
       "The bias tensor holds 1 elements, 2 expected."},
      {"input shift above 7", [&](Words* w) { wisp::format_tsram_input_shift(w, *u8({7, 8}), 8); },
       "8 cannot fit in a 3 bits unsigned integer."},
      {"4-bit input", [&](Words* w) { wisp::format_tsram_input_shift(w, *ones, 4); },
       "Input shifts of 4-bit inputs cannot be formatted: the TNP-R takes 8-bit or 16-bit inputs."},
      {"one-dimensional projection",
       [&](Words* w) { wisp::format_fsram_weights(w, *tensor<int8_t>(TensorType::int8, Shape{1, 1}, {1}), *zeros); },
       "A projection must have two dimensions, got 1."},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows fail on the second element, so the image must still equal these three words
    // after a throw: words are not appended before every element has been checked.
    Words image = {1, 2, 3};
    test::expect_error<std::runtime_error>([&] { row.call(&image); }, row.message);
    EXPECT_EQ(image, (Words{1, 2, 3}));
  }
}

}  // namespace
}  // namespace lumeq
