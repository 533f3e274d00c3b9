/*
 * Tests HRC programming. configure_hrc_registers packs a first convolution's settings into five
 * register words. format_lut_values_for_hrc turns 2048 int32 table values into 14-bit entries.
 * record_program_input_conv2d_layer records a layer's programming as blocks on one track of a fake
 * v2 device. Register tests compare whole word vectors for a table of setups and check each
 * refusal message. Recording tests compare every block's header, address and payload, and hand
 * weight, table and output-stage payloads to helper checks. They also check get_hrc_sram_size.
 */
#include "v2/hrc_input_conv2d_recording.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "v2/decoded_expectations.h"
#include "v2/record_blocks.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Params;
using v2_test::blocks_of;
using v2_test::expect_error;
using v2_test::header0;
using v2_test::overflow_message;
using v2_test::RecordedBlock;
using v2_test::signed_message;

// The version given to the fake device, which each record must carry back unchanged.
const HwVersion kV2{0, 0xA2, 0, 0};

// The defaults form the "relu" row of the Fields test, so each other row states only what it
// changes.
struct HrcSetup {
  uint32_t kernel = 3;
  uint8_t output_bits = 8;
  ActivationType activation = ActivationType::ReLU;
  uint32_t channels = 1;
  Padding padding = Padding::Valid;
  PoolType pool_type = PoolType::NoPooling;
  int pool_size = 0, pool_stride = 0;
  uint32_t stride = 1;
  std::vector<uint8_t> padding_values = {0};
  int32_t pads[4] = {0, 0, 0, 0};  // left, right, top, bottom
  uint32_t filters = 32;
};

// Word 0 starts with bit 0 set, and every expected first word keeps that bit, so the configuration
// must preserve it. The input is always 32 x 32 with the setup's channel count. The four pads are
// copied into the calculated parameters.
std::vector<uint32_t> hrc_registers(const HrcSetup& s) {
  std::vector<uint32_t> regs{1, 0, 0, 0, 0};
  // The padding-values tensor holds one uint8 per entry of padding_values. The defaults give a
  // single zero.
  const auto values = v2_test::tensor<uint8_t>(TensorType::uint8, Shape{static_cast<uint32_t>(s.padding_values.size())},
                                               s.padding_values);
  ConvolutionalCalculatedParams conv;
  conv.pad_left = s.pads[0];
  conv.pad_right = s.pads[1];
  conv.pad_top = s.pads[2];
  conv.pad_bottom = s.pads[3];
  configure_hrc_registers(&regs, s.kernel, s.output_bits, s.activation, Shape{32, 32, s.channels}, s.padding,
                          s.pool_type, s.pool_size, s.pool_stride, s.stride, *values, conv, s.filters);
  return regs;
}

// Starts from the defaults and applies one change, so each row lists only the fields it alters.
template <typename Change>
HrcSetup with(Change change) {
  HrcSetup s;
  change(&s);
  return s;
}

// Traced numbers: stride 1 gives 0x0101 in word 1 and stride 31 gives 0x1F1F. Padding values 10,
// 20, 30 show up as the bytes 0x0A, 0x14, 0x1E of word 2. Filters are written minus one in word 4,
// so 32 gives 0x1F and 512 gives 0x1FF. With no pooling, no pool size or stride reaches word 1,
// however large the values given.
TEST(HrcRegisters, Fields) {
  struct Row {
    const char* name;
    HrcSetup setup;
    std::vector<uint32_t> words;
  };
  const std::vector<Row> rows = {
      // Kernel code 0, output code 3, ReLU, one channel, Valid.
      {"relu", HrcSetup{}, {0x00303701, 0x00000101, 0, 0, 0x001F0000}},
      {"three channels",
       with([](HrcSetup* s) { s->channels = 3, s->padding_values = {10, 20, 30}; }),
       {0x00302701, 0x00000101, 0x001E140A, 0, 0x001F0000}},
      {"max pooling",
       with([](HrcSetup* s) { s->pool_type = PoolType::Max, s->pool_size = 2, s->pool_stride = 2; }),
       {0x22333701, 0x02020101, 0, 0, 0x001F0000}},
      {"look-up table, kernel 16, 4 bits, Same, pads",
       with([](HrcSetup* s) {
         // The comma operators make this a chain of assignments within one statement.
         s->kernel = 16, s->output_bits = 4, s->activation = ActivationType::LUT, s->padding = Padding::Same;
         s->pads[0] = 1, s->pads[1] = 2, s->pads[2] = 3, s->pads[3] = 0, s->stride = 31, s->filters = 512;
       }),
       {0x00009A41, 0x00001F1F, 0, 0x00000321, 0x01FF0000}},
      {"negative pool size and stride count as 0",
       with([](HrcSetup* s) { s->pool_size = -1, s->pool_stride = -1, s->activation = ActivationType::NoActivation; }),
       {0x00303301, 0x00000101, 0, 0, 0x001F0000}},
      {"no pooling writes no window, however wide the one named",
       with([](HrcSetup* s) { s->pool_size = 100, s->pool_stride = 16; }),
       {0x00303701, 0x00000101, 0, 0, 0x001F0000}},
  };
  // Each row compares all five words, so a bit set where none is expected also fails.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hrc_registers(row.setup), row.words);
  }
}

// Each row must throw exactly the given message. Pool size 16 and pool stride 16 each overflow a
// 4-bit field, stride 32 overflows 5 bits, and a pad of 4 overflows 2 bits. Filters are checked
// minus one in 9 bits: 513 is reported as 512, and 0 wraps to 4294967295 as a uint32.
TEST(HrcRegisters, Refusals) {
  struct Row {
    HrcSetup setup;
    std::string message;
  };
  const std::vector<Row> rows = {
      {with([](HrcSetup* s) { s->kernel = 6; }), "Wrong kernel size at HRC recording."},
      {with([](HrcSetup* s) { s->output_bits = 6; }),
       "Wrong output bitwidth when programming HRC: 6-bit found\nonly 8-bit and 4-bit are supported."},
      {with([](HrcSetup* s) { s->channels = 2; }), "Wrong number of channles at HRC recording."},
      {with([](HrcSetup* s) { s->padding = static_cast<Padding>(3); }), "Wrong padding at HRC recording."},
      {with([](HrcSetup* s) { s->pool_type = PoolType::Average; }), "Wrong pooling at HRC recording."},
      {with([](HrcSetup* s) { s->pool_type = PoolType::Max, s->pool_size = 16, s->pool_stride = 2; }),
       overflow_message(16, 4)},
      {with([](HrcSetup* s) { s->pool_type = PoolType::Max, s->pool_size = 2, s->pool_stride = 16; }),
       overflow_message(16, 4)},
      {with([](HrcSetup* s) { s->stride = 32; }), overflow_message(32, 5)},
      {with([](HrcSetup* s) { s->pads[3] = 4; }), overflow_message(4, 2)},
      {with([](HrcSetup* s) { s->filters = 513; }), overflow_message(512, 9)},
      {with([](HrcSetup* s) { s->filters = 0; }), overflow_message(4294967295u, 9)},
  };
  for (const Row& row : rows) {
    expect_error<std::runtime_error>([&] { hrc_registers(row.setup); }, row.message);
  }
  // The padding values are checked as unsigned bytes before they are read.
  std::vector<uint32_t> regs{1, 0, 0, 0, 0};
  // An int8 tensor of padding values must be refused even though its one value would fit.
  const auto signed_values = Dense::create(TensorType::int8, Shape{1}, Dense::Layout::RowMajor);
  EXPECT_THROW(configure_hrc_registers(&regs, 3, 8, ActivationType::ReLU, Shape{8, 8, 1}, Padding::Valid,
                                       PoolType::NoPooling, 0, 0, 1, *signed_values, ConvolutionalCalculatedParams(),
                                       1),
               std::runtime_error);
}

// The bounds of a 14-bit two's complement entry are -8192 and 8191. They pack as 0x2000 and
// 0x1FFF, and -1 keeps its low 14 bits as 0x3FFF. Zero entries stay 0.
TEST(HrcLut, FourteenBitEntries) {
  std::vector<int32_t> values(2048, 0);
  values[0] = -8192;
  values[1] = 8191;
  values[2] = -1;
  const auto words = format_lut_values_for_hrc(v2_test::tensor<int32_t>(TensorType::int32, Shape{2048}, values).get());
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words[0], 0x2000u);
  EXPECT_EQ(words[1], 0x1FFFu);
  EXPECT_EQ(words[2], 0x3FFFu);
  EXPECT_EQ(words[3], 0u);

  // One value just past the upper bound is enough to refuse the whole table.
  values[5] = 8192;
  expect_error<std::runtime_error>(
      [&] { format_lut_values_for_hrc(v2_test::tensor<int32_t>(TensorType::int32, Shape{2048}, values).get()); },
      signed_message(8192, 14));
  // A table one entry short and a null table both give the size message, so the size check covers
  // null as well.
  expect_error<std::runtime_error>(
      [] { format_lut_values_for_hrc(v2_test::tensor<int32_t>(TensorType::int32, Shape{2047}, {}).get()); },
      "Wrong size for LUT.");
  expect_error<std::runtime_error>([] { format_lut_values_for_hrc(nullptr); }, "Wrong size for LUT.");
}

// Pooling, when asked for, is always the 2 x 2 window with stride 2. Otherwise size and stride are
// -1.
Params input_conv(int channels, int kernel, int activation, int pool_type = 0) {
  return {{"input_x", 32},        {"input_y", 32},         {"input_channels", channels},
          {"kernel_size", kernel}, {"filters", 32},          {"kernel_stride", 1},
          {"padding", 0},          {"pool_type", pool_type}, {"pool_size", pool_type ? 2 : -1},
          {"pool_stride", pool_type ? 2 : -1}, {"output_bits", 8}, {"buffer_bits", 32},
          {"activation", activation}, {"weights_bits", 8}};
}

// Holds the graph alongside the layer for the life of each test. The weights are i % 251 cast to
// int8, so the values 128 to 250 wrap to negative numbers and both signs appear in the payloads.
struct HrcLayer {
  testing::Graph g;
  std::shared_ptr<Layer> layer;
  explicit HrcLayer(const Params& params) {
    layer = g.add(LayerType::InputConv2D, params, "H");
    auto weights = Dense::create(TensorType::int8, layer->variables().get("weights")->dimensions(),
                                 Dense::Layout::RowMajor);
    for (size_t i = 0; i < weights->size(); ++i) weights->data<int8_t>()[i] = static_cast<int8_t>(i % 251);
    layer->variables().set("weights", std::move(weights));
  }
};

// The fake device has an empty mesh. Exactly one track is expected. If none is recorded, an empty
// list is returned, so the callers' size checks fail instead of indexing past the end.
std::vector<RecordedBlock> record_of(const Layer& layer) {
  const testing::FakeDevice device(kV2, Mesh(IpVersion::v2, {}, {}, {}, {}));
  const auto record = record_program_input_conv2d_layer(device, layer);
  EXPECT_EQ(record->hw_version, kV2);
  const auto tracks = blocks_of(*record);
  EXPECT_EQ(tracks.size(), 1u);
  return tracks.empty() ? std::vector<RecordedBlock>{} : tracks[0];
}

// An expected block on the HRC: target, address, and the payload or a check
// of it.
struct Expected {
  dma::Target target;
  uint16_t address;
  std::vector<uint32_t> payload;
  std::function<void(const std::vector<uint32_t>&)> check = nullptr;
};

// The count is asserted first, so a missing or extra block stops the test before any out-of-range
// index.
void expect_blocks(const std::vector<RecordedBlock>& blocks, const std::vector<Expected>& expected) {
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].header0, header0(hw::HRC_IDENT, expected[i].target));
    EXPECT_EQ(blocks[i].address, expected[i].address);
    if (expected[i].check) {
      expected[i].check(blocks[i].payload);
    } else {
      EXPECT_EQ(blocks[i].payload, expected[i].payload);
    }
  }
}

constexpr auto kRegs = dma::Target::HrcRegisters;
constexpr auto kSram = dma::Target::HrcSram;

// The order traced here is the five register words at address 8, then for each channel a select
// word 1, 2 or 4 written at 32 and a weight block at SRAM address 40. Next comes select 0x80000000
// and the output stage. Finally word 8 is rewritten with bit 0 cleared, and address 0 gets 1 then
// 0. The SRAM size is 3 * 96 + 64 = 352.
TEST(InputConv2DRecording, ReluLayerOfThreeChannels) {
  HrcLayer h(input_conv(3, 3, 1));
  const Layer& l = *h.layer;
  const Dense& w = *l.variables().get("weights");
  // Captures the channel by value for each block, while the weights stay referenced from the
  // layer.
  const auto colour = [&](uint32_t c) {
    return [&w, c](const std::vector<uint32_t>& p) { v2_test::expect_hrc_weights3(p, w, c, 32); };
  };
  expect_blocks(record_of(l), {{kRegs, 8, {0x00302701, 0x101, 0, 0, 0x001F0000}},
                               {kRegs, 32, {1, 0}},
                               {kSram, 40, {}, colour(0)},
                               {kRegs, 32, {2, 0}},
                               {kSram, 40, {}, colour(1)},
                               {kRegs, 32, {4, 0}},
                               {kSram, 40, {}, colour(2)},
                               {kRegs, 32, {0x80000000, 0}},
                               {kSram, 40, {}, [&](const std::vector<uint32_t>& p) {
                                  v2_test::expect_hrc_output_stage(p, l, 32);
                                }},
                               {kRegs, 8, {0x00302700}},
                               {kRegs, 0, {1}},
                               {kRegs, 0, {0}}});
  EXPECT_EQ(get_hrc_sram_size(l), 3u * 96 + 64);
}

// Ten blocks. The LUT select 0x20000000 and the 2048-word table come between the single-channel
// weights and the output stage, and each table entry is checked against the layer's lut_values.
TEST(InputConv2DRecording, LookUpTableLayer) {
  HrcLayer h(input_conv(1, 3, 2));
  const Layer& l = *h.layer;
  const auto blocks = record_of(l);
  ASSERT_EQ(blocks.size(), 10u);  // registers, R (one line a filter), LUT, output stage, end
  EXPECT_EQ(blocks[0].payload[0], 0x0030BB01u);
  EXPECT_EQ(blocks[1].payload, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(blocks[3].payload, (std::vector<uint32_t>{0x20000000, 0}));
  // The table: entry i in bits 0-13 of word i, 14-bit two's complement.
  ASSERT_EQ(blocks[4].payload.size(), 2048u);
  for (uint32_t i = 0; i < 2048; ++i) {
    EXPECT_EQ(v2_test::sign_extended(blocks[4].payload[i], 14), v2_test::var(l, "lut_values", i)) << i;
    EXPECT_EQ(blocks[4].payload[i] >> 14, 0u) << i;
  }
  EXPECT_EQ(blocks[5].payload, (std::vector<uint32_t>{0x80000000, 0}));
  // Look-up-table records: scale, bias, bias shift bits 0-3 in the low word;
  // bias shift bit 4, output shift, activation shift and scale in the high.
  const auto& records = blocks[6].payload;
  // Two words for each of the 32 filters.
  ASSERT_EQ(records.size(), 64u);
  using v2_test::bits;
  for (uint32_t n = 0; n < 32; ++n) {
    const uint32_t low = records[2 * n], high = records[2 * n + 1];
    EXPECT_EQ(static_cast<int>(bits(low, 0, 8)), v2_test::var(l, "output_scales", n));
    EXPECT_EQ(v2_test::sign_extended(bits(low, 8, 8), 8), v2_test::var(l, "bias", n));
    // The bias shift is five bits split across the pair: bits 16 to 19 of the low word and bit 0
    // of the high.
    EXPECT_EQ(static_cast<int>(bits(low, 16, 4) | bits(high, 0, 1) << 4), v2_test::var(l, "bias_shift", n));
    EXPECT_EQ(v2_test::sign_extended(bits(high, 1, 6), 6), v2_test::var(l, "output_shift", n));
    EXPECT_EQ(v2_test::sign_extended(bits(high, 7, 6), 6), v2_test::var(l, "activation_shift", n));
    EXPECT_EQ(static_cast<int>(bits(high, 13, 8)), v2_test::var(l, "activation_scales", n));
  }
  // The size does not depend on the activation kind.
  EXPECT_EQ(get_hrc_sram_size(l), 96u + 64);
}

// One channel with kernel 4 and max pooling still records ten blocks, but the select after 1 is 2,
// not a table select, before the output stage.
TEST(InputConv2DRecording, OneChannelKernel4HasNoBlueSram) {
  HrcLayer h(input_conv(1, 4, 1, 1));
  const auto blocks = record_of(*h.layer);
  ASSERT_EQ(blocks.size(), 10u);
  EXPECT_EQ(blocks[0].payload[0], 0x22333711u);
  EXPECT_EQ(blocks[1].payload[0], 1u);
  EXPECT_EQ(blocks[3].payload[0], 2u);
  EXPECT_EQ(blocks[5].payload[0], 0x80000000u);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
