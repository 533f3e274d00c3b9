// Wisp programs decoded with the test-only decoder and compared with the
// chain's layers: the TNP-R registers, the FSRAM projection words and the
// TSRAM entries, computed here from the memory layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain.h"
#include "common/decoded_sequences.h"
#include "common/seeded_variables.h"
#include "mapping/layer_mapping.h"

namespace lumeq {
namespace {

using testing::Chain;
using testing::Recurrent;

const hw::Ident kTnpR{1, 2, 0, 0};

std::shared_ptr<Device> wisp_board() {
  return std::make_shared<testing::FakeDevice>(
      Wisp_FPGA, Mesh(IpVersion::wisp, {}, {}, {}, {np::Info(kTnpR, {hw::Type::TNP_R})}, {}));
}

uint32_t bits(uint64_t word, uint32_t first, uint32_t width) {
  return static_cast<uint32_t>(word >> first & ((uint64_t{1} << width) - 1));
}
int signed_bits(uint64_t word, uint32_t first, uint32_t width) {
  const uint32_t v = bits(word, first, width), sign = 1u << (width - 1);
  return static_cast<int>(v ^ sign) - static_cast<int>(sign);
}

int element(const Dense& t, std::initializer_list<uint32_t> coords) {
  uint64_t at = 0;
  size_t i = 0;
  for (uint32_t c : coords) at += uint64_t{c} * t.strides().at(i++);
  switch (t.type()) {
    case TensorType::int16: return t.data<int16_t>()[at];
    case TensorType::uint16: return t.data<uint16_t>()[at];
    case TensorType::uint8: return t.data<uint8_t>()[at];
    default: return t.data<int8_t>()[at];
  }
}

// The 51-bit TSRAM entry e: two 32-bit words, bits 32-50 in the second.
uint64_t entry(const std::vector<uint32_t>& tsram, size_t e) {
  EXPECT_EQ(tsram.at(2 * e + 1) >> 19, 0u) << "entry " << e;
  return uint64_t{tsram.at(2 * e)} | uint64_t{tsram.at(2 * e + 1)} << 32;
}

// Projection words: for each block of 8 columns, each row, one 64-bit word
// whose byte k is element (row, 8 block + k). Returns the words consumed.
size_t expect_projection(const std::vector<uint32_t>& fsram, size_t at, const Dense& w) {
  const uint32_t rows = w.dimensions()[0], cols = w.dimensions()[1];
  const uint32_t blocks = (cols + 7) / 8;
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t k = 0; k < 8; ++k) {
        const size_t byte = 8 * (size_t{b} * rows + r) + k;
        const int got = static_cast<int8_t>(fsram.at(at + byte / 4) >> (8 * (byte % 4)) & 0xFF);
        EXPECT_EQ(got, 8 * b + k < cols ? element(w, {r, 8 * b + k}) : 0) << "row " << r << " column " << 8 * b + k;
      }
    }
  }
  return 2 * size_t{blocks} * rows;
}

// The chain's record: registers, FSRAM and TSRAM, each the one block of its
// own track, recorded without size at address 0 of the TNP-R (no NP-select
// or input-block bits). `post` is the post-processing stage that ends the
// chain, or null.
void expect_chain(const decoded::Pass& pass, const std::vector<std::shared_ptr<Layer>>& chain, const Layer* post) {
  const decoded::Record* record = nullptr;
  for (const auto& r : pass.records) {
    if (!r.tracks.empty()) record = &r;
  }
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->tracks.size(), 3u);
  const uint8_t codes[] = {0, 1, 2};
  for (size_t t = 0; t < 3; ++t) {
    ASSERT_EQ(record->tracks[t].blocks.size(), 1u);
    const auto& b = record->tracks[t].blocks[0];
    EXPECT_EQ(b.code, codes[t]);
    EXPECT_EQ(b.size_field, 0u);
    EXPECT_EQ(b.address, 0);
    EXPECT_EQ(b.np_id, -1);
    EXPECT_FALSE(b.input_block);
    EXPECT_EQ(b.column, kTnpR.col);
    EXPECT_EQ(b.row, kTnpR.row);
  }
  const auto& regs = record->tracks[0].blocks[0].payload;
  const auto& fsram = record->tracks[1].blocks[0].payload;
  const auto& tsram = record->tracks[2].blocks[0].payload;
  ASSERT_EQ(regs.size(), 16u);

  uint32_t states = 0, outputs = 0, shift_entries = 0;
  for (const auto& l : chain) {
    states += static_cast<uint32_t>(l->params()->get("stateful_channels"));
    outputs += static_cast<uint32_t>(l->params()->get("output_channels"));
    const uint32_t per_entry = l->input_bits() == 16 ? 4 : 8;
    shift_entries += (l->input_dimensions()[0][2] + per_entry - 1) / per_entry;
  }
  // The stage takes one position, one output entry and one input-shift entry.
  const uint32_t stage = post ? 1 : 0;
  const uint32_t positions = static_cast<uint32_t>(chain.size()) + stage;
  const uint32_t first_states = static_cast<uint32_t>(chain[0]->params()->get("stateful_channels"));
  const uint32_t in_bits = chain[0]->input_bits(), out_bits = post ? 16 : chain.back()->output_bits();
  EXPECT_EQ(bits(regs[0], 0, 3), positions - 1);
  // Bits 17-22: stage enabled, 16-bit output, 16-bit input, stage output, -, wide output.
  const uint32_t flags = stage | uint32_t{out_bits == 16} << 1 | uint32_t{in_bits == 16} << 2 | stage << 3 |
                         uint32_t{out_bits > 16} << 5;
  EXPECT_EQ(bits(regs[0], 17, 6), flags);
  EXPECT_EQ(bits(regs[1], 8, 8), post ? chain[0]->input_dimensions()[0][1] : 0u);
  EXPECT_EQ(regs[4], post ? (positions - 1) * first_states : 0u);
  EXPECT_EQ(bits(regs[3], 16, 16), states);                    // output region after the state entries
  EXPECT_EQ(bits(regs[3], 0, 16), states + outputs + stage);   // input shifts after the output entries
  EXPECT_EQ(bits(regs[6], 0, 9), first_states);
  EXPECT_EQ(bits(regs[15], 0, 16), post ? (3u << (positions - 2)) << 8 | 1u << (positions - 1) : 0u);
  ASSERT_EQ(tsram.size(), 2 * size_t{states + outputs + shift_entries + 2 * stage});

  size_t f = 0, state_entry = 0, output_entry = states, shift_entry = states + outputs + stage;
  for (size_t p = 0; p < chain.size(); ++p) {
    const Layer& l = *chain[p];
    SCOPED_TRACE(l.get_name());
    const Variables& v = l.variables();
    const uint32_t cin = l.input_dimensions()[0][2];
    const uint32_t cout = static_cast<uint32_t>(l.params()->get("output_channels"));
    EXPECT_EQ(bits(regs[7 + p / 2], 9 * (p % 2), 9), cout);
    EXPECT_EQ(bits(regs[11 + p / 2], 9 * (p % 2), 9), cin);
    EXPECT_EQ(bits(regs[15], 16 + p, 1), l.params()->get("activation") == 1 ? 1u : 0u);
    f += expect_projection(fsram, f, *v.get("in_proj"));
    f += expect_projection(fsram, f, *v.get("out_proj"));
    // State entries: A_real, A_imag, state output shift, new state scale and shift.
    for (uint32_t s = 0; s < static_cast<uint32_t>(l.params()->get("stateful_channels")); ++s, ++state_entry) {
      const uint64_t e = entry(tsram, state_entry);
      EXPECT_EQ(signed_bits(e, 0, 16), element(*v.get("A_real"), {s}));
      EXPECT_EQ(signed_bits(e, 16, 16), element(*v.get("A_imag"), {s}));
      EXPECT_EQ(signed_bits(e, 32, 5), element(*v.get("internal_state_outputs_shift"), {s}));
      EXPECT_EQ(static_cast<int>(bits(e, 37, 8)), element(*v.get("new_state_scale"), {s}));
      EXPECT_EQ(signed_bits(e, 45, 6), element(*v.get("new_state_shift"), {s}));
    }
    // Output entries: scale, shift, bias, bias shift; the stage rescales
    // the output of the layer before it.
    const bool before_stage = post && p + 1 == chain.size();
    const Dense& scales = *(before_stage ? post->variables() : v).get(before_stage ? "input_scales" : "output_scales");
    const Dense& shifts = *(before_stage ? post->variables() : v).get(before_stage ? "input_shift" : "output_shift");
    for (uint32_t i = 0; i < cout; ++i, ++output_entry) {
      const uint64_t e = entry(tsram, output_entry);
      EXPECT_EQ(static_cast<int>(bits(e, 0, 16)), element(scales, {i}));
      EXPECT_EQ(signed_bits(e, 16, 6), element(shifts, {i}));
      EXPECT_EQ(signed_bits(e, 22, 8), element(*v.get("bias"), {i}));
      EXPECT_EQ(static_cast<int>(bits(e, 30, 5)), element(*v.get("bias_shift"), {i}));
      EXPECT_EQ(bits(e, 35, 16), 0u);
    }
    // Input shifts: 3-bit fields, one copy a channel at 8 bits, two at 16.
    const uint32_t per_entry = l.input_bits() == 16 ? 4 : 8, copies = l.input_bits() == 16 ? 2 : 1;
    for (uint32_t c = 0; c < cin; ++c) {
      const uint64_t e = entry(tsram, shift_entry + c / per_entry);
      for (uint32_t t = 0; t < copies; ++t) {
        EXPECT_EQ(static_cast<int>(bits(e, 3 * copies * (c % per_entry) + 3 * t, 3)),
                  element(*v.get("input_shift"), {c}))
            << "channel " << c;
      }
    }
    shift_entry += (cin + per_entry - 1) / per_entry;
  }
  EXPECT_EQ(f, fsram.size());
  if (post) {
    // The stage's position: one channel in and out, no subsampling, no ReLU.
    const uint32_t p = positions - 1;
    EXPECT_EQ(bits(regs[7 + p / 2], 9 * (p % 2), 9), 1u);
    EXPECT_EQ(bits(regs[11 + p / 2], 9 * (p % 2), 9), 1u);
    EXPECT_EQ(bits(regs[5], 2 * p, 2), 0u);
    EXPECT_EQ(bits(regs[15], 16 + p, 1), 0u);
    // Its output entry: unit scale, the shift that divides by the largest
    // power of two in the time steps, the threshold; its input shifts zero.
    const uint32_t steps = post->input_dimensions()[0][1];
    int log2 = 0;
    while ((2u << log2) <= steps) ++log2;
    const uint64_t e = entry(tsram, output_entry);
    EXPECT_EQ(bits(e, 0, 16), 1u);
    EXPECT_EQ(signed_bits(e, 16, 6), -log2);
    EXPECT_EQ(static_cast<int>(bits(e, 22, 16)), element(*post->variables().get("threshold"), {0}));
    EXPECT_EQ(bits(e, 38, 13), 0u);
    EXPECT_EQ(entry(tsram, shift_entry), 0u);
  }
}

void map_and_check(Chain* chain, const std::vector<std::string>& recurrent, uint32_t seed,
                   const std::string& post = "") {
  testing::seed_variables(chain->model(), seed,
                          {{"in_proj", {-128, 127}},
                           {"out_proj", {-128, 127}},
                           {"A_real", {-30000, 30000}},
                           {"A_imag", {-30000, 30000}},
                           {"internal_state_outputs_shift", {-16, 15}},
                           {"new_state_scale", {1, 255}},
                           {"new_state_shift", {-32, 31}},
                           {"output_scales", {1, 60000}},
                           {"output_shift", {-32, 31}},
                           {"max_value", {127, 127}},
                           {"max_value_shift", {31, 31}},
                           {"input_scales", {1, 60000}},
                           {"threshold", {0, 65535}}});
  if (!post.empty()) {
    // The layer before the stage hands it its raw sums.
    chain->var(recurrent.back(), "output_scales").data<uint8_t>()[0] = 1;
    chain->var(recurrent.back(), "output_shift").data<int8_t>()[0] = 0;
  }
  chain->model().map(wisp_board(), true);
  std::vector<std::shared_ptr<Layer>> layers;
  for (const auto& name : recurrent) layers.push_back((*chain)[name]);
  std::vector<testing::DecodedSequence> decoded;
  ASSERT_NO_THROW(decoded = testing::decoded_sequences(chain->model()));
  ASSERT_EQ(decoded.size(), 1u);
  ASSERT_EQ(decoded[0].program.passes.size(), 1u);
  expect_chain(decoded[0].program.passes[0], layers, post.empty() ? nullptr : (*chain)[post].get());
}

TEST(WispProgramContent, ChainsOfRecurrentLayers) {
  {
    SCOPED_TRACE("8-bit input, ReLU in the middle");
    Chain chain;
    chain.input(8, 16, 16);
    chain.recurrent("r0", Recurrent{32, 12, 1, 8, 1}, "in");
    chain.recurrent("r1", Recurrent{32, 10}, "r0");
    chain.dequantizer("deq", "r1");
    map_and_check(&chain, {"r0", "r1"}, 3);
  }
  {
    SCOPED_TRACE("16-bit input");
    Chain chain;
    chain.input(16, 8, 8);
    chain.recurrent("r0", Recurrent{16, 9}, "in");
    map_and_check(&chain, {"r0"}, 4);
  }
  {
    SCOPED_TRACE("post-processing after two layers");
    Chain chain;
    chain.input(16, 32, 1);
    chain.recurrent("r0", Recurrent{16, 12, 1, 8, 1}, "in");
    chain.recurrent("r1", Recurrent{16, 1, 1, 32}, "r0");
    chain.model_post_processing("post", "r1");
    map_and_check(&chain, {"r0", "r1"}, 5, "post");
  }
  {
    SCOPED_TRACE("post-processing after one layer");
    Chain chain;
    chain.input(16, 128, 1);
    chain.recurrent("r0", Recurrent{32, 1, 1, 32}, "in");
    chain.model_post_processing("post", "r0");
    map_and_check(&chain, {"r0"}, 6, "post");
  }
}

}  // namespace
}  // namespace lumeq
