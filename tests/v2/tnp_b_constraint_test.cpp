/*
 * Tests the TNP-B checks for temporal convolutions. Each case builds an input "I" feeding a
 * BufferTempConv or DepthwiseBufferTempConv "T" and runs both check entry points under an
 * input-shift word limit. It then compares the status text with "Success." or with the expected
 * messages appended to the fixed "Cannot map layer 'T'." prefix. A table of rows, each the
 * Temporal defaults changed by a lambda, drives most cases, so the expected lists also fix the
 * order in which the rules report.
 */
#include "v2/tnp_b_constraint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/layer_graph.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;

// Only the input-shift word count is set; every other limit keeps its default, so the rows vary
// just that one.
HardwareConstraints shift_limit(uint32_t words = 256) {
  HardwareConstraints c;
  c.input_shift_words = words;
  return c;
}

// The defaults pass every rule: an 8x8x16 8-bit input and 32 filters. `filters` is never passed to
// a depthwise layer, whose filter count the rows expect to equal its channel count.
struct Temporal {
  uint32_t w = 8, h = 8, c = 16;
  int input_bits = 8, output_bits = 8, weights_bits = 8, filters = 32;
  bool depthwise = false;
};

// The status text of T, fed by I, under the given input-shift limit; both
// entry points must agree.
std::string check(const Temporal& t, uint32_t limit = 256) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(t.w, t.h, t.c, t.input_bits), "I");
  Params params = t.depthwise ? testing::depthwise_temporal_params(2) : testing::temporal_params(t.filters, 2);
  params["output_bits"] = t.output_bits;
  params["weights_bits"] = t.weights_bits;
  auto layer = g.add(t.depthwise ? LayerType::DepthwiseBufferTempConv : LayerType::BufferTempConv, params, "T");
  // Both checks run on the same layer, whatever its type, and must return the same text, so every
  // row covers the two entry points at once.
  const std::string plain = check_buffer_temp_conv_constraints(shift_limit(limit), *layer).to_string();
  EXPECT_EQ(plain, check_depthwise_buffer_temp_conv_constraints(shift_limit(limit), *layer).to_string());
  return plain;
}

std::string failure(const std::vector<std::string>& messages) {
  std::string text = "Cannot map layer 'T'.";
  for (const auto& m : messages) text += " " + m;
  return text;
}

template <typename Change>
Temporal with(Change change) {
  Temporal t;
  change(&t);
  return t;
}

// Messages must come in the listed order. Limits of 257 and 375 words are 2049 and 3000 channels
// at the 8 channels per word that the 16-channel rows show, so no input-shift message is mixed in
// with the size messages.
TEST(TnpBConstraints, RulesInOrder) {
  struct Row {
    const char* name;
    Temporal layer;
    uint32_t limit;
    std::vector<std::string> failures;
  };
  const std::vector<Row> rows = {
      {"valid", Temporal{}, 256, {}},
      {"4-bit input and output",
       with([](Temporal* t) { t->input_bits = 4, t->output_bits = 4; }),
       256,
       {"Input should be 8-bit.", "Output should be 8-bit."}},
      {"largest input and filters",
       with([](Temporal* t) { t->w = 4096, t->h = 1, t->c = 2048, t->filters = 2048; }),
       256,
       {}},
      {"largest height", with([](Temporal* t) { t->w = 1, t->h = 4096; }), 256, {}},
      {"one past the largest size",
       with([](Temporal* t) { t->w = 4097, t->h = 4097; }),
       256,
       {"The maximum input width is 4096 (got 4097).", "The maximum input height is 4096 (got 4097)."}},
      {"one past the largest channels and filters",
       with([](Temporal* t) { t->w = 1, t->h = 1, t->c = 2049, t->filters = 2049; }),
       257,
       {"The maximum input channel value is 2048 (got 2049).", "The maximum number of filters is 2048 (got 2049)."}},
      {"depthwise filters are its channels",
       with([](Temporal* t) { t->depthwise = true, t->w = 1, t->h = 1, t->c = 3000; }),
       375,
       {"The maximum input channel value is 2048 (got 3000).", "The maximum number of filters is 2048 (got 3000)."}},
      {"4-bit weights", with([](Temporal* t) { t->weights_bits = 4; }), 256, {"Only 8-bit weights are supported."}},
      // 16 x 2048 + 31 bits are 1024 words of the skip DMA.
      {"16-bit input of 2048 channels",
       with([](Temporal* t) { t->input_bits = 16, t->w = 1, t->h = 1, t->c = 2048; }),
       256,
       {"Input should be 8-bit.", "The skip DMA horizontal dimension must be smaller than 1024 (got 1024)."}},
      {"16-bit input of 2046 channels: 32767 bits",
       with([](Temporal* t) { t->input_bits = 16, t->w = 1, t->h = 1, t->c = 2046; }),
       256,
       {"Input should be 8-bit."}},
      // 16 channels of shifts take 2 words of 24 bits.
      {"input shift at the limit", Temporal{}, 2, {}},
      {"input shift one word over",
       Temporal{},
       1,
       {"Input shift exceeds memory. Maximum size is 3 bytes. (got 6 bytes)."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check(row.layer, row.limit), row.failures.empty() ? "Success." : failure(row.failures));
  }
}

// The default limit is 256 words, 768 bytes at 3 bytes per word. 2049 channels need 257 words, 771
// bytes, so the shift rule fails after the channel rule.
TEST(TnpBConstraints, InputShiftLimitOfTheDevice) {
  EXPECT_EQ(check(with([](Temporal* t) { t->w = 1, t->h = 1, t->c = 2049, t->filters = 8; })),
            failure({"The maximum input channel value is 2048 (got 2049).",
                     "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes)."}));
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
