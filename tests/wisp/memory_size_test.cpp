#include <gtest/gtest.h>

#include "chain.h"
#include "wisp/memory_sizer_impl.h"
#include "wisp/tnp_r_memory_size.h"

namespace lumeq {
namespace {

using testing::Chain;
using testing::Recurrent;

enum class End { None, Dequantizer, PostProcessing };

struct SizeRow {
  std::string name;
  int input_bits, steps, channels;
  std::vector<Recurrent> layers;
  End end;
  uint32_t fsram, tsram, evsram, stsram;
};

// in -> r0 -> r1 ... -> end, the chain of a row.
void build(Chain& chain, const SizeRow& row) {
  chain.input(row.input_bits, row.steps, row.channels);
  std::string last = "in";
  for (size_t i = 0; i < row.layers.size(); ++i) {
    const std::string name = "r" + std::to_string(i);
    chain.recurrent(name, row.layers[i], last);
    last = name;
  }
  if (row.end == End::Dequantizer) {
    chain.dequantizer("deq", last);
  } else if (row.end == End::PostProcessing) {
    chain.post_processing("post", last);
  }
}

TEST(TnpRMemorySizes, ChainsOfOneAndSeveralLayers) {
  const Recurrent to_one{64, 1, 1, 32, 0};
  const Recurrent to_one_8bit{64, 1, 1, 8, 0};
  const std::vector<SizeRow> rows = {
      // 64 x 8 + 64 x 1 FSRAM words; TSRAM 64 + 1 + 8 + 2; EVSRAM 16 + 16 + 1;
      // STSRAM 64 + 2 x log2(16 / 4).
      {"post-processing", 8, 16, 64, {to_one}, End::PostProcessing, 576, 75, 33, 68},
      {"dequantizer", 8, 16, 64, {to_one_8bit}, End::Dequantizer, 576, 73, 32, 64},
      {"no end", 8, 16, 64, {to_one_8bit}, End::None, 576, 73, 32, 64},
      // 16-bit input: four channels to a TSRAM entry, two to an EVSRAM word,
      // eight input words a step for the post-processing: 2 x 3 STSRAM words.
      {"16-bit post-processing", 16, 16, 8, {{16, 1, 1, 32, 0}}, End::PostProcessing, 8 * 2 + 16, 16 + 1 + 2 + 2,
       4 + 4 + 1, 16 + 6},
      // One input word: base 1; three input words: base 4.
      {"4 channels", 8, 4, 4, {{8, 8, 1, 8, 0}}, End::None, 4 + 8, 8 + 8 + 1, 1 + 1, 8},
      {"12 channels", 8, 4, 12, {{8, 8, 1, 8, 0}}, End::None, 12 + 8, 8 + 8 + 2, 4 + 3, 8},
      // Two layers: their weights, entries and inputs add up; 10 output
      // channels take two FSRAM words a row.
      {"two layers", 8, 8, 16, {{16, 10, 2, 8, 0}, {16, 8, 1, 8, 0}}, End::Dequantizer,
       16 * 2 + 16 * 2 + 10 * 2 + 16 * 1, (16 + 10 + 2) + (16 + 8 + 2), 4 + 4 + 3, 32},
  };
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Chain chain;
    build(chain, row);
    const Layer& start = *chain["r0"];
    EXPECT_EQ(wisp::get_tnpr_fsram_64b_size(start), row.fsram);
    EXPECT_EQ(wisp::get_tnpr_tsram_51b_size(start), row.tsram);
    EXPECT_EQ(wisp::get_tnpr_evsram_32b_size(start), row.evsram);
    EXPECT_EQ(wisp::get_tnpr_stsram_32b_size(start), row.stsram);
  }
}

TEST(TnpRMemorySizes, TheSizerReportsOnlyTheTnpRWords) {
  Chain chain;
  build(chain, {"", 8, 16, 64, {{64, 1, 1, 32, 0}}, End::PostProcessing, 0, 0, 0, 0});
  const wisp::MemorySizerImpl sizer;
  // input, weight, external, STSRAM, FSRAM, TSRAM, EVSRAM
  EXPECT_EQ(sizer.get_memory_info(chain["r0"], hw::Component{}, chain["in"], true, true),
            (MemoryInfo{0, 0, 0, 68, 576, 75, 33}));
}

}  // namespace
}  // namespace lumeq
