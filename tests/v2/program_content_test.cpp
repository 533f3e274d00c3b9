// Second-generation programs decoded block by block with the test-only
// decoder and compared with what each layer's parameters, variables and
// mapping say its NPs must receive. Expected values are computed here from
// the register and memory tables, never by the library's formatters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/decoded_sequences.h"
#include "common/program_decoder.h"
#include "common/seeded_variables.h"
#include "common/v2_program_view.h"
#include "layers/has_geometry.h"
#include "mapping/layer_graph.h"
#include "mapping/layer_mapping.h"
#include "mapping/sequence.h"
#include "v2/decoded_expectations.h"
#include "v2_device.h"

namespace lumeq {
namespace {

using decoded::Block;
using decoded::v2::np_field;
using testing::Graph;
using testing::Params;

using v2_test::element;
using v2_test::var;
constexpr uint8_t kWeights0 = v2_test::kCodeWeights0, kWeights1 = v2_test::kCodeWeights1,
                  kInputShift = v2_test::kCodeInputShift, kMergeShift = v2_test::kCodeMergeShift,
                  kVariables = v2_test::kCodeVariables, kLut = v2_test::kCodeLut,
                  kFnpMemory = v2_test::kCodeFnpMemory, kRegisters = v2_test::kCodeRegisters;

uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }
uint32_t round4(uint32_t a) { return (a + 3) / 4 * 4; }

int param(const Layer& layer, const char* key, int fallback) {
  return layer.params()->has(key) ? layer.params()->get(key) : fallback;
}

// The routing every NP image carries: its layer index, the layer that
// receives its output and the columns of the NPs that do.
void expect_routing(const Layer& layer, const std::vector<uint32_t>& regs) {
  const LayerMapping& m = layer_mapping(layer);
  EXPECT_EQ(np_field(regs, "LAYER_INDEX"), m.layer_index);
  std::vector<hw::Component> dests;
  for (const auto& list : m.output_components) dests.insert(dests.end(), list->begin(), list->end());
  if (!m.tnp_b_skipdma) dests.insert(dests.end(), m.skipdma_stores.begin(), m.skipdma_stores.end());
  ASSERT_FALSE(dests.empty()) << layer.get_name();
  const bool to_tnp_b = dests.front().type == hw::Type::TNP_B;
  EXPECT_EQ(np_field(regs, "DEST_LAYER_INDEX"), uint32_t{m.output_layer_index} - (to_tnp_b ? 1 : 0));
  if (np_field(regs, "P2P_OUT") == 0) {
    uint32_t low = 255, high = 0;
    for (const auto& d : dests) {
      const uint32_t col = d.type == hw::Type::HRC ? 1 : d.ident.col;
      low = std::min(low, col);
      high = std::max(high, col);
    }
    EXPECT_EQ(np_field(regs, "DEST_LOW"), low) << layer.get_name();
    EXPECT_EQ(np_field(regs, "DEST_HIGH"), high) << layer.get_name();
  }
}

// The variable records of neurons start .. start + n - 1.
void expect_variables(const Layer& layer, const Block* block, uint32_t start, uint32_t n) {
  ASSERT_NE(block, nullptr);
  v2_test::expect_variables(block->payload, layer, start, n);
}

void expect_input_shifts(const Layer& layer, const Block* block, uint32_t first, uint32_t n) {
  ASSERT_NE(block, nullptr);
  v2_test::expect_input_shifts(block->payload, layer, first, n);
}

struct NpCase {
  const Layer& layer;
  const hw::Component& comp;
  const std::vector<const Block*>& blocks;
  const std::vector<uint32_t>& regs;
  const decoded::Record& record;
  bool first_layer;  // the sequence's first layer
};

// What every CNP convolution kind shares: geometry of the input cut, bit
// widths, filters and pooling.
void expect_cnp_common(const NpCase& np, bool transposed) {
  const Layer& layer = np.layer;
  const auto& part = *np.comp.np_part;
  const uint32_t kernel = static_cast<uint32_t>(param(layer, "kernel_size", 0));
  const LayerMapping& m = layer_mapping(layer);
  EXPECT_EQ(np_field(np.regs, "KERNEL_SIZE"), kernel);
  EXPECT_EQ(np_field(np.regs, "TRANSPOSED"), transposed ? 1u : 0u);
  EXPECT_EQ(np_field(np.regs, "KERNEL_STRIDE_2"), !transposed && param(layer, "kernel_stride", 1) == 2 ? 1u : 0u);
  EXPECT_EQ(np_field(np.regs, "START_NEURON"), part.start_neuron + (m.sram_output_offset ? *m.sram_output_offset : 0));
  EXPECT_EQ(np_field(np.regs, "FILTERS"), part.filters);
  EXPECT_EQ(np_field(np.regs, "INPUT_BITS_CODE"), layer.input_bits() > 7 ? 3u : 2u);
  EXPECT_EQ(np_field(np.regs, "OUTPUT_BITS_CODE"), layer.output_bits() >= 8 ? 3u : 2u);
  const bool relu = param(layer, "activation", 0) == 1;
  EXPECT_EQ(np_field(np.regs, "REG4_EN_ACT"), relu ? 1u : 0u);
  EXPECT_EQ(np_field(np.regs, "REG4_NP_NUM"), m.components->size());
  EXPECT_EQ(np_field(np.regs, "I_SIZE_CUT"), part.input_partition.shape[1]);
  EXPECT_EQ(np_field(np.regs, "J_SIZE_CUT"), part.input_partition.shape[0]);
  EXPECT_EQ(np_field(np.regs, "REG9_I_ORIG_CUT"), part.input_partition.y);
  EXPECT_EQ(np_field(np.regs, "J_ORIG_CUT"), part.input_partition.x);
  const uint32_t pw = part.spatial_partition.shape[0], ph = part.spatial_partition.shape[1];
  if (transposed) {
    EXPECT_EQ(np_field(np.regs, "REG8_II_SIZE"), ph);
    EXPECT_EQ(np_field(np.regs, "REG8_JJ_SIZE"), pw);
    EXPECT_EQ(np_field(np.regs, "I_OUT_ORIG"), 2 * part.spatial_partition.y);
    EXPECT_EQ(np_field(np.regs, "J_OUT_ORIG"), 2 * part.spatial_partition.x);
    EXPECT_EQ(np_field(np.regs, "I_OUT_SIZE"), 2 * ph);
    EXPECT_EQ(np_field(np.regs, "J_OUT_SIZE"), 2 * pw);
    EXPECT_EQ(np_field(np.regs, "ICONT_SIZE"), round4(2 * pw));
    EXPECT_EQ(np_field(np.regs, "POOL_SIZE"), 1u);
    EXPECT_EQ(np_field(np.regs, "POOL_STRIDE"), 1u);
  } else {
    const int pool_type = param(layer, "pool_type", 0);
    const int pool_size = param(layer, "pool_size", -1);
    const uint32_t psize = pool_type == 0 || pool_size == -1 ? 1u : static_cast<uint32_t>(pool_size);
    EXPECT_EQ(np_field(np.regs, "POOL_SIZE"), psize);
    if (pool_type == 0) EXPECT_EQ(np_field(np.regs, "POOL_STRIDE"), 1u);
  }
}

// The blocks a CNP gets beyond weights, shifts and variables: the look-up
// table of a LUT activation and the merge shifts of an Add input, with the
// merge registers. `first` and `n` are the channels the merge shifts cover.
void expect_cnp_extras(const NpCase& np, uint32_t first, uint32_t n) {
  const Layer& layer = np.layer;
  const Block* lut = decoded::v2::find_block(np.blocks, kLut);
  if (param(layer, "activation", 0) == 2) {
    ASSERT_NE(lut, nullptr);
    ASSERT_EQ(lut->payload.size(), 1024u);
    for (uint32_t k = 0; k < 2048; ++k) {
      const uint32_t field = decoded::v2::bits(lut->payload[k / 2], 16 * (k % 2), 14);
      ASSERT_EQ(static_cast<int>(field ^ 0x2000) - 0x2000, var(layer, "lut_values", k)) << "entry " << k;
    }
    EXPECT_EQ(lut->payload[0] & 0xC000C000u, 0u);
  } else {
    EXPECT_EQ(lut, nullptr);
  }
  const auto& merge = layer_mapping(layer).merge_info;
  const Block* shifts = decoded::v2::find_block(np.blocks, kMergeShift);
  if (!merge || !merge->is_add) {
    EXPECT_EQ(shifts, nullptr);
    return;
  }
  EXPECT_EQ(np_field(np.regs, "MERGE_IS_ADD"), 1u);
  EXPECT_EQ(np_field(np.regs, "MERGE_ADD_FLAG"), 1u);
  EXPECT_EQ(np_field(np.regs, "MERGE_INDEX"), merge->layer_index);
  ASSERT_NE(shifts, nullptr);
  EXPECT_EQ(shifts->payload.size(), ceil_div(n, 4));
  const auto got = decoded::v2::bytes(shifts->payload, n);
  for (uint32_t k = 0; k < n; ++k) {
    const int a = element(*merge->a_shift, {first + k}), b = element(*merge->b_shift, {first + k});
    const int o = element(*merge->output_shift, {first + k});
    const int code = (std::max(a, b) + o) & 7;
    EXPECT_EQ(got[k], std::abs(a - b) + 16 * code + 128 * (b >= a)) << "channel " << first + k;
  }
}

void expect_conv2d(const NpCase& np, bool transposed) {
  expect_cnp_common(np, transposed);
  const auto& merge = layer_mapping(np.layer).merge_info;
  expect_cnp_extras(np, 0, merge && merge->a_shift ? static_cast<uint32_t>(merge->a_shift->dimensions()[0]) : 0);
  const Layer& layer = np.layer;
  const auto& part = *np.comp.np_part;
  const uint32_t kernel = static_cast<uint32_t>(param(layer, "kernel_size", 0));
  const uint32_t c = part.spatial_partition.shape[2];
  const uint32_t wc = part.input_partition.shape[0], hc = part.input_partition.shape[1];
  const uint32_t chcont = round4(ceil_div(uint64_t{layer.input_bits()} * wc, 8));
  const uint32_t f = part.filters;
  const bool four_bit = param(layer, "weights_bits", 8) == 4;
  // Weight words of a channel container: per group of 24 filters (kernel 1)
  // or 8, at 8 and at 4 bits.
  const uint32_t ww_per_group8[] = {0, 2, 0, 6, 12, 20, 0, 56};
  const uint32_t ww_per_group4[] = {0, 1, 0, 3, 0, 8, 0, 21};
  const uint32_t groups = kernel == 1 ? ceil_div(f, 24) : ceil_div(f, 8);
  const uint32_t container = (four_bit ? ww_per_group4 : ww_per_group8)[kernel] * groups;
  EXPECT_EQ(np_field(np.regs, "REG5_CPKSRAM_SIZE"), ceil_div(uint64_t{c} * chcont * 8, 32) * hc);
  EXPECT_EQ(np_field(np.regs, "REG11_CHCONT_SIZE"), container);
  EXPECT_EQ(np_field(np.regs, "WEIGHTS_4BIT"), four_bit ? 1u : 0u);
  EXPECT_EQ(np_field(np.regs, "CNP2_TF_TOTAL"), f);
  EXPECT_EQ(np_field(np.regs, "CNP8_CPK_CHCONT_SIZE"), chcont);
  EXPECT_EQ(np_field(np.regs, "FILTER_GROUPS"), ceil_div(f, 8));
  EXPECT_EQ(np_field(np.regs, "ROW_WORDS"), c * chcont / 4);
  EXPECT_EQ(np_field(np.regs, "DEPTHWISE"), 0u);

  const Block* weights = decoded::v2::find_block(np.blocks, kernel == 7 || four_bit ? kWeights0 : kWeights1);
  ASSERT_NE(weights, nullptr) << layer.get_name();
  EXPECT_EQ(weights->address, 0);
  EXPECT_EQ(weights->payload.size(), size_t{container} * (kernel == 7 || four_bit ? 4 : 3) * c);
  v2_test::expect_conv_weights(weights->payload, *layer.variables().get("weights"), part.start_neuron, f,
                               four_bit ? 4 : 8);
  expect_input_shifts(layer, decoded::v2::find_block(np.blocks, kInputShift), 0, layer.input_dimensions()[0][2]);
  expect_variables(layer, decoded::v2::find_block(np.blocks, kVariables), part.start_neuron, f);
}

void expect_depthwise(const NpCase& np, bool transposed) {
  expect_cnp_common(np, transposed);
  expect_cnp_extras(np, np.comp.np_part->start_neuron, np.comp.np_part->filters);
  const Layer& layer = np.layer;
  const auto& part = *np.comp.np_part;
  const uint32_t kernel = static_cast<uint32_t>(param(layer, "kernel_size", 0));
  const uint32_t n = part.filters, first = part.start_neuron;
  const uint32_t wc = part.input_partition.shape[0], hc = part.input_partition.shape[1];
  const uint32_t in_channels = layer.input_dimensions()[0][2];
  const uint32_t row_words = ceil_div(uint64_t{layer.input_bits()} * wc, 32);
  const bool four_bit = param(layer, "weights_bits", 8) == 4;
  // Weight words a channel: 1, 2, 3 or 7 at 8 bits; at 4 bits a half, one
  // and a half or three and a half (counted here in halves).
  const uint32_t per_channel[] = {0, 0, 0, 1, 2, 3, 0, 7};
  const uint32_t halves4[] = {0, 0, 0, 1, 0, 3, 0, 7};
  EXPECT_EQ(np_field(np.regs, "DEPTHWISE"), 1u);
  const bool split = n < in_channels;
  EXPECT_EQ(np_field(np.regs, "REG4_IB_CH_GRP_EN"), split ? 1u : 0u);
  if (split) {
    EXPECT_EQ(np_field(np.regs, "CNP3_CH_ORIG_CUT"), first);
    EXPECT_EQ(np_field(np.regs, "CNP3_CH_SIZE_CUT"), n);
  }
  EXPECT_EQ(np_field(np.regs, "REG11_CHCONT_SIZE"),
            four_bit ? ceil_div(uint64_t{halves4[kernel]} * n, 2) : per_channel[kernel] * n);
  EXPECT_EQ(np_field(np.regs, "CNP8_CPK_CHCONT_SIZE"), 4 * row_words * hc);
  EXPECT_EQ(np_field(np.regs, "FILTER_GROUPS"), 1u);
  EXPECT_EQ(np_field(np.regs, "ROW_WORDS"), row_words);

  const Block* weights = decoded::v2::find_block(np.blocks, four_bit ? kWeights0 : kWeights1);
  ASSERT_NE(weights, nullptr) << layer.get_name();
  EXPECT_EQ(weights->payload.size(), four_bit ? 2 * halves4[kernel] * n : 3 * per_channel[kernel] * n);
  v2_test::expect_depthwise_weights(weights->payload, *layer.variables().get("weights"), first, n, four_bit ? 4 : 8);
  expect_input_shifts(layer, decoded::v2::find_block(np.blocks, kInputShift), first, n);
  expect_variables(layer, decoded::v2::find_block(np.blocks, kVariables), first, n);
}


constexpr int64_t kPad = -1;

// The input element that each position of an FNP's input reads, kPad for
// padding, in the layout chosen by what feeds the layer: flattened order
// when nothing convolutional does, else row by row and channel by channel,
// each line padded to a whole word (8-bit inputs and weights, when it fits
// 2048 positions) or to a whole byte with each row padded to a whole word.
std::vector<int64_t> fnp_positions(const Layer& layer, bool first_layer) {
  const Shape in = layer.input_dimensions()[0];
  const uint32_t x = in[0], y = in[1], c = in[2];
  const uint32_t b = layer.input_bits(), w = static_cast<uint32_t>(param(layer, "weights_bits", 8));
  bool conv_fed = false, hrc_fed = false;
  if (!first_layer && !layer.inbound_layers().empty()) {
    const auto& inbound = *layer.inbound_layers().front();
    conv_fed = inbound.is_mappable_on(hw::BasicType::CNP) || inbound.is_mappable_on(hw::BasicType::TNP_B);
    hrc_fed = inbound.is_mappable_on(hw::BasicType::HRC);
  }
  std::vector<int64_t> positions;
  if (!conv_fed && !hrc_fed) {
    for (uint64_t i = 0; i < uint64_t{x} * y * c; ++i) positions.push_back(static_cast<int64_t>(i));
    return positions;
  }
  const bool line = b == 8 && w == 8 && conv_fed && round4(x) * y * c <= 2048;
  const uint32_t per_byte = 8 / b, per_word = 32 / b;
  for (uint32_t yy = 0; yy < y; ++yy) {
    for (uint32_t cc = 0; cc < c; ++cc) {
      for (uint32_t xx = 0; xx < x; ++xx) positions.push_back((int64_t{xx} * y + yy) * c + cc);
      const uint32_t line_end = line ? round4(x) : ceil_div(x, per_byte) * per_byte;
      for (uint32_t p = x; p < line_end; ++p) positions.push_back(kPad);
    }
    if (!line) {
      while (positions.size() % per_word != 0) positions.push_back(kPad);
    }
  }
  return positions;
}

// A Dense1D on an FNP: the FNP fields, the input shifts and the FNP memory
// (variables, then the weights in the order the FNP reads its input).
void expect_dense(const NpCase& np) {
  const Layer& layer = np.layer;
  const Shape in = layer.input_dimensions()[0];
  const uint32_t x = np.first_layer ? 1 : in[0], y = np.first_layer ? 1 : in[1];
  const uint32_t b = layer.input_bits(), w = static_cast<uint32_t>(param(layer, "weights_bits", 8));
  const uint32_t units = static_cast<uint32_t>(param(layer, "units", 0));
  const auto input_of = fnp_positions(layer, np.first_layer);
  const uint32_t positions = static_cast<uint32_t>(input_of.size());
  const uint32_t words_per_neuron = 2 + ceil_div(uint64_t{w} * positions, 32);
  const bool fnp3 = np.comp.type == hw::Type::FNP3;
  EXPECT_EQ(np_field(np.regs, "FNP_NEURONS"), units);
  EXPECT_EQ(np_field(np.regs, "FNP_NEURON_WORDS"), words_per_neuron);
  EXPECT_EQ(decoded::v2::bits(np.regs[1], 24, 1), fnp3 ? 1u : 0u);
  EXPECT_EQ(decoded::v2::bits(np.regs[1], 4, 1), 1u);
  EXPECT_EQ(np_field(np.regs, "INPUT_BITS_CODE"), b == 8 ? 3u : 2u);
  EXPECT_EQ(np_field(np.regs, "WEIGHTS_BITS_CODE"), w == 8 ? 3u : 2u);
  EXPECT_EQ(np_field(np.regs, "I_SIZE_CUT"), y);
  EXPECT_EQ(np_field(np.regs, "J_SIZE_CUT"), x);
  if (!fnp3) {
    EXPECT_EQ(decoded::v2::bits(np.regs[17], 0, 16), 5u);
    EXPECT_NE(np_field(np.regs, "CFG_DMA_ONE_HOT_ID"), 0u);
  }

  const Block* shift = decoded::v2::find_block(np.blocks, kInputShift);
  ASSERT_NE(shift, nullptr);
  const auto shifts = decoded::v2::bytes(shift->payload, positions);
  for (uint32_t p = 0; p < positions; ++p) {
    EXPECT_EQ(shifts[p], input_of[p] == kPad ? 0 : var(layer, "input_shift", static_cast<uint32_t>(input_of[p]))) << p;
  }

  const std::vector<uint32_t>* memory = nullptr;
  if (fnp3) {
    const Block* block = decoded::v2::find_block(np.blocks, kFnpMemory);
    ASSERT_NE(block, nullptr);
    memory = &block->payload;
  } else {
    ASSERT_TRUE(np.record.fnp2.has_value());
    EXPECT_EQ(np.record.fnp2->position.column, np.comp.ident.col);
    EXPECT_EQ(np.record.fnp2->position.id, np.comp.ident.id);
    memory = &np.record.fnp2->words;
  }
  ASSERT_GE(memory->size(), size_t{units} * words_per_neuron);
  const auto neurons = decoded::v2::fnp_memory(*memory, units, words_per_neuron, w, positions);
  const Dense& weights = *layer.variables().get("weights");
  for (uint32_t n = 0; n < units; ++n) {
    EXPECT_EQ(neurons[n].bias, var(layer, "bias", n));
    EXPECT_EQ(neurons[n].bias_shift, var(layer, "bias_shift", n));
    EXPECT_EQ(neurons[n].output_scale, var(layer, "output_scales", n));
    EXPECT_EQ(neurons[n].output_shift, var(layer, "output_shift", n));
    for (uint32_t p = 0; p < positions; ++p) {
      const int expected = input_of[p] == kPad ? 0 : element(weights, {static_cast<uint32_t>(input_of[p]), n});
      ASSERT_EQ(neurons[n].weights[p], expected) << "neuron " << n << " position " << p;
    }
  }
}

// A BufferTempConv or DepthwiseBufferTempConv on a TNP-B.
void expect_temporal(const NpCase& np, bool depthwise) {
  const Layer& layer = np.layer;
  const auto& part = *np.comp.np_part;
  const uint32_t fifo = static_cast<uint32_t>(param(layer, "fifo_size", 0));
  const uint32_t c = part.spatial_partition.shape[2], c4 = round4(c);
  const uint32_t wc = part.input_partition.shape[0], hc = part.input_partition.shape[1];
  const uint32_t n = part.filters, first = part.start_neuron;
  const uint32_t in_channels = layer.input_dimensions()[0][2];
  EXPECT_EQ(np_field(np.regs, "TNP_B_MODE"), 1u);
  EXPECT_EQ(np_field(np.regs, "REG5_CPKSRAM_SIZE"), fifo);
  EXPECT_EQ(np_field(np.regs, "TNP_FIFO"), fifo);
  EXPECT_EQ(np_field(np.regs, "TNP_FIFO_PLUS_ONE"), fifo + 1);
  EXPECT_EQ(np_field(np.regs, "CNP2_TF_TOTAL"), c);
  EXPECT_EQ(np_field(np.regs, "CNP8_CPK_CHCONT_SIZE"), c4);
  EXPECT_EQ(np_field(np.regs, "ROW_WORDS"), c4 * wc / 4);
  EXPECT_EQ(np_field(np.regs, "FRAME_BLOCKS"), ceil_div(ceil_div(uint64_t{wc} * hc * c4 * layer.input_bits(), 32), 64));
  EXPECT_EQ(np_field(np.regs, "START_NEURON"), first);
  EXPECT_EQ(np_field(np.regs, "FILTERS"), n);
  EXPECT_EQ(np_field(np.regs, "DEPTHWISE"), depthwise ? 1u : 0u);
  EXPECT_EQ(np_field(np.regs, "REG11_CHCONT_SIZE"), depthwise ? 1u : 2 * ceil_div(n, 24));
  EXPECT_EQ(np_field(np.regs, "FILTER_GROUPS"), depthwise ? 1u : ceil_div(n, 8));
  EXPECT_EQ(np_field(np.regs, "REG4_IB_CH_GRP_EN"), depthwise && n < in_channels ? 1u : 0u);

  const Block* block = decoded::v2::find_block(np.blocks, kWeights1);
  ASSERT_NE(block, nullptr);
  const Dense& w = *layer.variables().get("weights");
  if (depthwise) {
    v2_test::expect_depthwise_buffer_temp_weights(block->payload, w, first, n);
    expect_input_shifts(layer, decoded::v2::find_block(np.blocks, kInputShift), first, n);
  } else {
    v2_test::expect_buffer_temp_weights(block->payload, w, fifo, first, n);
    expect_input_shifts(layer, decoded::v2::find_block(np.blocks, kInputShift), 0, in_channels);
  }
  expect_variables(layer, decoded::v2::find_block(np.blocks, kVariables), first, n);
}

using NpCheck = std::function<void(const NpCase&)>;

const std::map<LayerType, NpCheck>& np_checks() {
  static const std::map<LayerType, NpCheck> checks = {
      {LayerType::Conv2D, [](const NpCase& np) { expect_conv2d(np, false); }},
      {LayerType::Conv2DTranspose, [](const NpCase& np) { expect_conv2d(np, true); }},
      {LayerType::DepthwiseConv2D, [](const NpCase& np) { expect_depthwise(np, false); }},
      {LayerType::DepthwiseConv2DTranspose, [](const NpCase& np) { expect_depthwise(np, true); }},
      {LayerType::Dense1D, expect_dense},
      {LayerType::BufferTempConv, [](const NpCase& np) { expect_temporal(np, false); }},
      {LayerType::DepthwiseBufferTempConv, [](const NpCase& np) { expect_temporal(np, true); }},
  };
  return checks;
}


// The InputConv2D record of the input block: its five registers, then per
// colour SRAM a select block and the SRAM words, the output-stage SRAM, and
// the closing writes of the control word. Kernel 3 with three channels: a
// filter is one line of three words per colour, weight i * 3 + j at byte
// i * 3 + j of the line.
void expect_hrc(const Layer& layer, const decoded::Pass& pass) {
  std::vector<const Block*> blocks;
  for (const auto& record : pass.records) {
    std::vector<const Block*> input_blocks;
    for (const auto& track : record.tracks)
      for (const auto& block : track.blocks)
        if (block.input_block) input_blocks.push_back(&block);
    if (!input_blocks.empty() && input_blocks[0]->address == 8 && input_blocks[0]->payload.size() == 5) {
      blocks = input_blocks;
      break;
    }
  }
  ASSERT_FALSE(blocks.empty()) << "no input-block record";
  const uint32_t filters = static_cast<uint32_t>(param(layer, "filters", 0));
  const uint32_t kernel = static_cast<uint32_t>(param(layer, "kernel_size", 0));
  const uint32_t channels = layer.input_dimensions()[0][2];
  ASSERT_EQ(kernel, 3u);
  ASSERT_EQ(channels, 3u);
  const auto& regs = blocks[0]->payload;
  using decoded::v2::bits;
  EXPECT_EQ(bits(regs[0], 0, 1), 1u);
  EXPECT_EQ(bits(regs[0], 4, 3), 0u);  // kernel 3
  EXPECT_EQ(bits(regs[0], 8, 2), layer.output_bits() == 8 ? 3u : 2u);
  EXPECT_EQ(bits(regs[0], 10, 1), param(layer, "activation", 0) == 1 ? 1u : 0u);
  EXPECT_EQ(bits(regs[0], 12, 1), 0u);  // three channels
  EXPECT_EQ(bits(regs[1], 0, 5), static_cast<uint32_t>(param(layer, "kernel_stride", 1)));
  EXPECT_EQ(bits(regs[1], 8, 5), static_cast<uint32_t>(param(layer, "kernel_stride", 1)));
  EXPECT_EQ(bits(regs[4], 16, 9), filters - 1);

  // Select and SRAM pairs: red, green, blue, then the output stage.
  const uint32_t selects[] = {1u << 0, 1u << 1, 1u << 2, 1u << 31};
  ASSERT_GE(blocks.size(), 1 + 2 * 4 + 3u);
  const Dense& w = *layer.variables().get("weights");
  for (uint32_t s = 0; s < 4; ++s) {
    const Block& select = *blocks[1 + 2 * s];
    const Block& sram = *blocks[2 + 2 * s];
    EXPECT_EQ(select.code, 8);
    EXPECT_EQ(select.address, 32);
    EXPECT_EQ(select.payload, (std::vector<uint32_t>{selects[s], 0}));
    EXPECT_EQ(sram.code, 0);
    EXPECT_EQ(sram.address, 40);
    if (s < 3) {
      v2_test::expect_hrc_weights3(sram.payload, w, s, filters);
    } else {
      v2_test::expect_hrc_output_stage(sram.payload, layer, filters);
    }
  }
  // The control word closes the program: word 0 without its start bit, then 1, then 0 at address 0.
  const size_t end = 9;
  ASSERT_EQ(blocks.size(), end + 3);
  EXPECT_EQ(blocks[end]->address, 8);
  EXPECT_EQ(blocks[end]->payload, (std::vector<uint32_t>{regs[0] & ~1u}));
  EXPECT_EQ(blocks[end + 1]->address, 0);
  EXPECT_EQ(blocks[end + 1]->payload, (std::vector<uint32_t>{1}));
  EXPECT_EQ(blocks[end + 2]->payload, (std::vector<uint32_t>{0}));
}

// The pass of `sequence` that holds `layer`.
size_t pass_of(const Sequence& sequence, const Layer& layer) {
  const auto& passes = sequence.passes();
  for (size_t p = 0; p < passes.size(); ++p) {
    for (const auto& l : passes[p]->layers) {
      if (l.get() == &layer) return p;
    }
  }
  ADD_FAILURE() << layer.get_name() << " in no pass";
  return 0;
}

// The blocks that `layer`'s record sends to the NP `ident`: the record of
// the layer's pass whose register block for that NP carries its index.
struct NpBlocks {
  std::vector<const Block*> blocks;
  const decoded::Record* record = nullptr;
};

NpBlocks np_blocks(const decoded::Pass& pass, const Layer& layer, const hw::Ident& ident) {
  const decoded::v2::NpKey key(ident.col, ident.row, ident.id);
  for (const auto& record : pass.records) {
    const auto nps = decoded::v2::blocks_by_np(record);
    const auto it = nps.find(key);
    if (it == nps.end()) continue;
    const Block* regs = decoded::v2::find_block(it->second, kRegisters);
    if (regs != nullptr && regs->payload.size() == 64 &&
        np_field(regs->payload, "LAYER_INDEX") == layer_mapping(layer).layer_index) {
      return {it->second, &record};
    }
  }
  return {};
}

// Column range of a component list; a lone HRC counts as column 1.
std::pair<uint32_t, uint32_t> column_range(const std::vector<hw::Component>& list) {
  if (list.size() == 1 && list[0].type == hw::Type::HRC) return {1, 1};
  uint32_t low = 255, high = 0;
  for (const auto& c : list) low = std::min<uint32_t>(low, c.ident.col), high = std::max<uint32_t>(high, c.ident.col);
  return {low, high};
}

// Where a layer's input comes from: its inbound layers' NPs, its skip-DMA
// loads and, for a layer that stores through its own channel, its stores.
std::vector<hw::Component> sources_of(const LayerMapping& m) {
  std::vector<hw::Component> out;
  for (const auto& list : m.input_components) out.insert(out.end(), list->begin(), list->end());
  out.insert(out.end(), m.skipdma_loads.begin(), m.skipdma_loads.end());
  if (m.tnp_b_skipdma) out.insert(out.end(), m.skipdma_stores.begin(), m.skipdma_stores.end());
  return out;
}

// The register blocks that a layer's record sends to skip-DMA engines, as
// (address, words). The channel number shows only in the addresses
// (channel c's registers at c x 256); every channel also writes 0x1001.
using ChannelBlocks = std::multiset<std::pair<uint32_t, std::vector<uint32_t>>>;

ChannelBlocks channel_blocks(const decoded::Record& record, const std::vector<hw::Component>& engines) {
  ChannelBlocks out;
  for (const auto& track : record.tracks) {
    for (const auto& b : track.blocks) {
      if (b.code != kRegisters) continue;
      for (const auto& e : engines) {
        if (b.column == e.ident.col && b.row == e.ident.row && b.np_id == e.ident.id) {
          out.insert({b.address, b.payload});
          break;
        }
      }
    }
  }
  return out;
}

// The NP-set word of a list of NPs: one NP by row, column and one-hot id,
// several by their column range.
uint32_t np_set_word(const std::vector<hw::Component>& nps) {
  if (nps.size() == 1) {
    const auto& id = nps[0].ident;
    return 2u | (1u << id.id) << 4 | uint32_t{id.row} << 16 | uint32_t{id.col} << 24;
  }
  uint32_t low = 255, high = 0;
  for (const auto& c : nps) low = std::min<uint32_t>(low, c.ident.col), high = std::max<uint32_t>(high, c.ident.col);
  return 1u | low << 16 | high << 24;
}

bool is_merge_type(const Layer& layer) {
  const LayerType t = layer.params()->layer_type();
  return t == LayerType::Add || t == LayerType::Concatenate;
}

// Non-merge layers on the longest path from an input, this one included.
uint32_t depth(const Layer& layer) {
  uint32_t deepest = 0;
  for (const auto& in : layer.inbound_layers()) deepest = std::max(deepest, depth(*in));
  return deepest + (is_merge_type(layer) ? 0 : 1);
}

// The layer is the shallow end of a skip connection: the first of the
// shallowest inputs of a merge it feeds, whose output waits in memory.
bool is_skip_input(const Layer& layer) {
  for (const auto& out : layer.outbound_layers()) {
    if (!is_merge_type(*out)) continue;
    const Layer* shallowest = nullptr;
    for (const auto& in : out->inbound_layers())
      if (!shallowest || depth(*in) < depth(*shallowest)) shallowest = in.get();
    if (shallowest == &layer) return true;
  }
  return false;
}

// One store channel: frame geometry from the tensor it keeps (a TNP-B
// layer's input frames, column by column; any other layer's rows), the
// layer index its frames are for, and the NPs that feed it when the layer's
// output goes through it.
void add_store(ChannelBlocks* expected, const hw::Component& store, uint32_t b, const Shape& dims, bool tnp,
               uint32_t fifo, uint32_t index, bool source, const std::vector<hw::Component>& feeders) {
  const uint32_t base = uint32_t{store.ident.channel} * 256;
  const uint32_t row_words = tnp ? ceil_div(uint64_t{b} * dims[2], 32) : ceil_div(uint64_t{b} * dims[0], 32);
  const uint32_t frame_words = (tnp ? dims[0] : dims[1]) * row_words;
  expected->insert({base + 0x1C, {0x20}});
  expected->insert({base + 0x22, {2, tnp ? fifo + 1 : 2}});
  expected->insert({base + 0x3C, {fifo, row_words, frame_words}});
  expected->insert({0x1001, {0}});
  expected->insert({0x1000 + base + 0x26, {(source || tnp ? 1u : 0u) | index << 8}});
  if (source) expected->insert({0x1000 + base + 0x24, {np_set_word(feeders)}});
}

// The skip-DMA channels of a CNP or TNP-B layer: a store keeps frames for
// the layer that reads them back (a skip branch's output, a dual output's
// second copy, a temporal layer's FIFO), a load brings them to the layer's
// NPs. Frame geometry, FIFO sizes and the Concatenate channel offset come
// from the layers; channel numbers and layer indices from the mapping.
void expect_skip_channels(const Layer& layer, const decoded::Record& record) {
  const LayerMapping& m = layer_mapping(layer);
  const bool tnp = layer.is_mappable_on(hw::BasicType::TNP_B);
  const uint32_t fifo = tnp ? static_cast<uint32_t>(param(layer, "fifo_size", 0)) : 0;
  const auto outbound = layer.outbound_layers();
  const bool to_merge = outbound.size() == 1 && is_merge_type(*outbound[0]);
  ChannelBlocks expected;
  std::vector<hw::Component> engines;
  if (tnp || is_skip_input(layer)) ASSERT_NE(m.skipdma_store(), nullptr) << layer.get_name() << " stores no output";
  if (const hw::Component* store = m.skipdma_store()) {
    engines.push_back(*store);
    const uint32_t index = tnp ? m.layer_index - 1u : m.output_layer_index;
    const auto feeders = tnp ? sources_of(m) : *m.components;
    if (tnp) {
      add_store(&expected, *store, layer.input_bits(), layer.input_dimensions()[0], true, fifo, index, true, feeders);
    } else {
      add_store(&expected, *store, layer.output_bits(), layer.output_dimensions(), false, 0, index, to_merge, feeders);
    }
  }
  if (const hw::Component* dual = m.skipdma_store_dual_output()) {
    engines.push_back(*dual);
    ASSERT_TRUE(m.merge_info && m.merge_info->dual_output);
    const uint32_t index = tnp ? m.layer_index - 1u : m.merge_info->dual_output_index;
    add_store(&expected, *dual, layer.input_bits(), layer.input_dimensions()[0], tnp, fifo, index, false, {});
  }
  if (const hw::Component* load = m.skipdma_load()) {
    engines.push_back(*load);
    ASSERT_TRUE(m.skipdma_load_info);
    const uint32_t base = uint32_t{load->ident.channel} * 256;
    const uint32_t index = m.merge_info ? m.merge_info->layer_index : m.layer_index;
    const uint32_t source = m.skipdma_load_info->layer_index;
    // A Concatenate's loaded channels land after those of its first input.
    const auto inbound = layer.inbound_layers();
    uint32_t offset = 0;
    if (!inbound.empty() && inbound[0]->params()->layer_type() == LayerType::Concatenate) {
      offset = inbound[0]->input_dimensions()[0][2];
    }
    expected.insert({0x1001, {0}});
    expected.insert(
        {0x1000 + base + 0x04, {np_set_word(*m.components), index << 8, 1 | source << 8 | index << 16 | index << 24}});
    expected.insert({0x1000 + base + 0x2B, {offset}});
      if (tnp) {
      expected.insert({base, {0x83000601}});
      expected.insert({base, {0x83000601}});
      expected.insert({base + 0x03, {fifo << 16 | 2}});
    } else {
      expected.insert({base + 0x03, {0x00020002}});
      expected.insert({base + 0x28, {2}});
    }
  }
  EXPECT_EQ(channel_blocks(record, engines), expected) << "skip-DMA channels of " << layer.get_name();
}

// The merge, dual-output and alternate-layer words of a CNP image. A layer
// fed by an Add or a Concatenate merges what its skip-DMA load brings; a
// dual-output layer also sends the merged frames to a second destination;
// the two consumers of an alternate layer are told of each other.
void expect_merge_words(const Layer& layer, const std::vector<uint32_t>& regs) {
  using decoded::v2::bits;
  const LayerMapping& m = layer_mapping(layer);
  const auto inbound = layer.inbound_layers();
  // Of the consumers of a merge, one carries it out.
  if (m.merge_info) ASSERT_TRUE(!inbound.empty() && is_merge_type(*inbound[0]));
  const auto& alt = m.alt_info;
  if (!m.merge_info) {
    EXPECT_EQ(bits(regs[52], 7, 1), 1u);
    EXPECT_EQ(np_field(regs, "DUAL_OUTPUT"), 0u);
  } else {
    const MergeLayerMapInfo& info = *m.merge_info;
    const bool add = inbound[0]->params()->layer_type() == LayerType::Add;
    EXPECT_EQ(info.is_add, add);
    EXPECT_EQ(bits(regs[52], 0, 4), 3u | (add ? 4u : 0u));
    EXPECT_EQ(bits(regs[52], 7, 1), info.not_first ? 1u : 0u);
    if (!alt) {
      EXPECT_EQ(bits(regs[52], 4, 1), 1u);
      EXPECT_EQ(np_field(regs, "MERGE_INDEX"), info.layer_index);
    }
    const hw::Component* load = m.skipdma_load();
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(bits(regs[53], 0, 16), 1u | uint32_t{load->ident.col} << 8);
    EXPECT_EQ(bits(regs[53], 19, 5), (1u << load->ident.id) << 1);
    EXPECT_EQ(bits(regs[53], 31, 1), 1u);
    // The second output: through its own store channel, or straight to the
    // other consumers.
    EXPECT_EQ(np_field(regs, "DUAL_OUTPUT"), info.dual_output ? 1u : 0u);
    if (info.dual_output) {
      std::vector<hw::Component> second;
      if (const hw::Component* dual = m.skipdma_store_dual_output()) {
        second = {*dual};
      } else {
        for (const auto& list : m.output_components) second.insert(second.end(), list->begin(), list->end());
        if (!m.tnp_b_skipdma) second.insert(second.end(), m.skipdma_stores.begin(), m.skipdma_stores.end());
      }
      ASSERT_FALSE(second.empty());
      std::vector<hw::Component> joined = *m.components;
      joined.insert(joined.end(), second.begin(), second.end());
      const auto [low, high] = column_range(joined);
      EXPECT_EQ(bits(regs[47], 16, 16), high << 8 | low);
      EXPECT_EQ(bits(regs[48], 24, 8), info.dual_output_index);
      if (second.size() == 1) {
        EXPECT_EQ(bits(regs[48], 0, 17), 1u << 16 | uint32_t{second[0].ident.col} << 8 | second[0].ident.row);
      } else {
        const auto [l2, h2] = column_range(second);
        EXPECT_EQ(bits(regs[48], 0, 17), h2 << 8 | l2);
      }
      EXPECT_EQ(bits(regs[48], 20, 4), 1u << second[0].ident.id);
    }
  }
  EXPECT_EQ(np_field(regs, "ALT_LAYER"), alt ? 1u : 0u);
  if (alt) {
    EXPECT_EQ(bits(regs[52], 24, 8), alt->component_count);
    EXPECT_EQ(bits(regs[52], 4, 1), alt->alt ? 1u : 0u);
    EXPECT_EQ(bits(regs[52], 16, 8), alt->main_layer_index);
  }
}

// The first mapped layer of the pass after `p`, or null in the last pass.
std::shared_ptr<Layer> next_pass_layer(const Sequence& sequence, size_t p) {
  if (p + 1 >= sequence.passes().size()) return nullptr;
  for (const auto& l : sequence.passes()[p + 1]->layers) {
    if (find_layer_mapping(*l) != nullptr) return l;
  }
  return nullptr;
}

// Bytes of an FNP input row, from the layout its feeder imposes: lines of
// whole bytes (row padding) or rows brought to whole words.
uint32_t fnp_row_bytes(const Layer& layer) {
  const Shape in = layer.input_dimensions()[0];
  const uint32_t x = in[0], y = in[1], c = in[2], b = layer.input_bits();
  const Layer& inbound = *layer.inbound_layers().front();
  const bool conv_fed = inbound.is_mappable_on(hw::BasicType::CNP) || inbound.is_mappable_on(hw::BasicType::TNP_B);
  const bool hrc_fed = inbound.is_mappable_on(hw::BasicType::HRC);
  const bool line = (conv_fed || hrc_fed) && b == 8 && param(layer, "weights_bits", 8) == 8 && conv_fed &&
                    round4(x) * y * c <= 2048;
  const bool row = (conv_fed || hrc_fed) && !line;
  return row ? ceil_div(uint64_t{b} * x, 8) : round4(ceil_div(uint64_t{b} * x, 8));
}

// An NP that the next pass's first layer also runs on carries that layer's
// description (its input bit code, pass link, merge kind, sources, input
// cut, row sizes and component count); any other NP carries none.
void expect_reconfiguration(const std::shared_ptr<Layer>& next, const hw::Component& comp,
                            const std::vector<uint32_t>& regs, bool ends_pass, size_t* reconfigured) {
  const hw::Component* shared = nullptr;
  if (next) {
    for (const auto& k : *layer_mapping(*next).components) {
      if (k.ident == comp.ident) shared = &k;
    }
  }
  if (shared == nullptr) {
    EXPECT_EQ(np_field(regs, "PR_ENABLE"), 0u);
    return;
  }
  ++*reconfigured;
  const LayerMapping& m = layer_mapping(*next);
  const uint32_t b = next->input_bits();
  EXPECT_EQ(np_field(regs, "PR_ENABLE"), 1u);
  EXPECT_EQ(decoded::v2::bits(regs[32], 2, 1), 1u);
  EXPECT_EQ(np_field(regs, "PR_PASS_END"), ends_pass ? 1u : 0u);
  EXPECT_EQ(np_field(regs, "PR_INPUT_BITS_CODE"), b / 2 - b / 8);
  EXPECT_EQ(np_field(regs, "PR_LINK_INDEX"), m.input_layer_index);
  EXPECT_EQ(np_field(regs, "PR_NEXT_COMPONENTS"), m.components->size());
  EXPECT_EQ(decoded::v2::bits(regs[41], 31, 1), 0u);
  EXPECT_EQ(np_field(regs, "PR_NEXT_MERGE"), m.merge_info ? 1u : 0u);
  EXPECT_EQ(decoded::v2::bits(regs[32], 6, 1), m.merge_info && !m.merge_info->is_add ? 1u : 0u);
  const auto [low, high] = column_range(sources_of(m));
  EXPECT_EQ(np_field(regs, "PR_SOURCE_MIN_COLUMN"), low);
  EXPECT_EQ(np_field(regs, "PR_SOURCE_MAX_COLUMN"), high);
  const Shape in = next->input_dimensions()[0];
  ASSERT_TRUE(shared->np_part.has_value());
  const uint32_t k = shared->np_part->spatial_partition.shape[2];
  if (next->is_mappable_on(hw::BasicType::FNP)) {
    EXPECT_EQ(np_field(regs, "PR1_FNP_MODE"), 1u);
    EXPECT_EQ(np_field(regs, "PR1_I_ORIG_CUT"), 0u);
    EXPECT_EQ(np_field(regs, "PR1_J_ORIG_CUT"), 0u);
    EXPECT_EQ(np_field(regs, "PR1_I_SIZE_CUT"), in[1]);
    EXPECT_EQ(np_field(regs, "PR1_J_SIZE_CUT"), in[0]);
    const uint32_t row = fnp_row_bytes(*next);
    EXPECT_EQ(np_field(regs, "PR_ROW_BYTES"), row);
    EXPECT_EQ(np_field(regs, "PR_CH_ROW_WORDS"), ceil_div(uint64_t{row} * k, 4));
    return;
  }
  const auto& cut = shared->np_part->input_partition;
  const uint32_t w = cut.shape[0], h = cut.shape[1], c = cut.shape[2];
  EXPECT_EQ(np_field(regs, "PR1_FNP_MODE"), 0u);
  EXPECT_EQ(np_field(regs, "PR1_I_SIZE_CUT"), h);
  EXPECT_EQ(np_field(regs, "PR1_J_SIZE_CUT"), w);
  EXPECT_EQ(np_field(regs, "PR1_I_ORIG_CUT"), cut.y);
  EXPECT_EQ(np_field(regs, "PR1_J_ORIG_CUT"), cut.x);
  const Layer& feeder = *next->inbound_layers().front();
  const bool max_pool = param(feeder, "pool_type", 0) == 1 && param(feeder, "activation", 1) == 0;
  const uint32_t rb4 = round4(ceil_div(uint64_t{b} * w, 8));
  EXPECT_EQ(np_field(regs, "PR1_SP_MAXPOOLING"), max_pool ? 1u : 0u);
  if (max_pool) EXPECT_EQ(np_field(regs, "PR1_PKSRAM_SIZE"), ceil_div(uint64_t{rb4} * c * 8, 32) * h);
  const LayerType type = next->params()->layer_type();
  const bool depthwise = type == LayerType::DepthwiseConv2D || type == LayerType::DepthwiseConv2DTranspose ||
                         type == LayerType::DepthwiseBufferTempConv;
  EXPECT_EQ(np_field(regs, "PR1_SEPARABLE"), depthwise ? 1u : 0u);
  if (depthwise) {
    const uint32_t words = ceil_div(uint64_t{b} * w, 32);
    EXPECT_EQ(np_field(regs, "PR_CH_ROW_WORDS"), words);
    EXPECT_EQ(np_field(regs, "PR_ROW_BYTES"), words * h * 4);
    const bool group = shared->np_part->filters < in[2];
    EXPECT_EQ(np_field(regs, "PR1_IB_CH_GRP_EN"), group ? 1u : 0u);
    if (group) {
      EXPECT_EQ(np_field(regs, "PR1_CH_ORIG_CUT"), shared->np_part->start_neuron);
      EXPECT_EQ(np_field(regs, "PR1_CH_SIZE_CUT"), shared->np_part->filters);
    }
  } else {
    EXPECT_EQ(np_field(regs, "PR_ROW_BYTES"), rb4);
    EXPECT_EQ(np_field(regs, "PR_CH_ROW_WORDS"), rb4 * k / 4);
    EXPECT_EQ(np_field(regs, "PR1_IB_CH_GRP_EN"), 0u);
  }
}

// The last mapped layer of pass `p`.
const Layer* last_of_pass(const Sequence& sequence, size_t p) {
  const Layer* last = nullptr;
  for (const auto& l : sequence.passes()[p]->layers)
    if (find_layer_mapping(*l) != nullptr) last = l.get();
  return last;
}

// Decodes every hardware program of the model and checks every NP of every
// layer whose kind has a check; counts in `reconfigured` the NPs prepared
// for the next pass.
void expect_program_matches(Model& model, size_t* reconfigured) {
  size_t checked = 0;
  std::vector<testing::DecodedSequence> decoded;
  ASSERT_NO_THROW(decoded = testing::decoded_sequences(model));
  for (const auto& [sequence, program] : decoded) {
    for (const auto& pass : sequence->passes()) {
      for (const auto& layer : pass->layers) {
        const size_t p = pass_of(*sequence, *layer);
        if (layer->params()->layer_type() == LayerType::InputConv2D) {
          SCOPED_TRACE(layer->get_name());
          expect_hrc(*layer, program.passes[p]);
          ++checked;
          continue;
        }
        const auto check = np_checks().find(layer->params()->layer_type());
        if (check == np_checks().end()) continue;
        const bool ends_pass = p + 1 < sequence->passes().size() && last_of_pass(*sequence, p) == layer.get();
        for (const auto& comp : *layer_mapping(*layer).components) {
          SCOPED_TRACE(layer->get_name() + " on NP " + std::to_string(comp.ident.col) + "," +
                       std::to_string(comp.ident.row) + "," + std::to_string(comp.ident.id));
          const auto found = np_blocks(program.passes[p], *layer, comp.ident);
          const Block* regs = decoded::v2::find_block(found.blocks, kRegisters);
          ASSERT_NE(regs, nullptr);
          ASSERT_EQ(regs->payload.size(), 64u);
          EXPECT_EQ(regs->address, 0);
          expect_routing(*layer, regs->payload);
          expect_reconfiguration(next_pass_layer(*sequence, p), comp, regs->payload,
                                 ends_pass, reconfigured);
          const bool first = sequence->passes().front()->layers.front() == layer;
          check->second({*layer, comp, found.blocks, regs->payload, *found.record, first});
          ++checked;
          const bool cnp = layer->is_mappable_on(hw::BasicType::CNP) && !layer->is_mappable_on(hw::BasicType::TNP_B);
          if (cnp) expect_merge_words(*layer, regs->payload);
          if (&comp == &layer_mapping(*layer).components->front() &&
              (cnp || layer->is_mappable_on(hw::BasicType::TNP_B))) {
            expect_skip_channels(*layer, *found.record);
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0u) << "no NP checked";
}

Params with(Params p, const Params& changes) {
  for (const auto& [k, v] : changes) p[k] = v;
  return p;
}

// An input convolution of 3x3 kernels over an 8 x 8 RGB image.
Params input_conv_params(int filters) {
  return {{"input_x", 8},       {"input_y", 8},        {"input_channels", 3}, {"filters", filters},
          {"kernel_size", 3},   {"kernel_stride", 1},  {"padding", 1},        {"pool_type", 0},
          {"pool_size", -1},    {"pool_stride", -1},   {"output_bits", 8},    {"buffer_bits", 32},
          {"activation", 1}};
}

struct ModelCase {
  const char* name;
  std::function<void(Graph*)> build;
  uint8_t columns = 4;  // of the virtual device's mesh
};

// Add shifts whose merge code max(a, b) + o stays in -4 .. 3.
void seed_add_shifts(Model& model, std::mt19937* random) {
  for (const auto& layer : model.get_layers()) {
    if (layer->params()->layer_type() != LayerType::Add) continue;
    Variables& vars = layer->variables();
    auto a = testing::seeded_like(*vars.get("a_shift"), 0, 6, random);
    auto b = testing::seeded_like(*vars.get("b_shift"), 0, 6, random);
    auto o = testing::seeded_like(*vars.get("output_shift"), 0, 0, random);
    for (uint32_t i = 0; i < o->dimensions().num_elements(); ++i) {
      const int top = std::max(element(*a, {i}), element(*b, {i}));
      o->data<int8_t>()[i] = static_cast<int8_t>(-top + static_cast<int>((*random)() % 8) - 4);
    }
    vars.set("a_shift", a);
    vars.set("b_shift", b);
    vars.set("output_shift", o);
  }
}

// Builds the case's model with seeded variables and maps it on hardware only.
void build_and_map(const ModelCase& c, uint32_t seed, Graph* g) {
  c.build(g);
  testing::seed_variables(g->model(), seed);
  std::mt19937 random(seed);
  seed_add_shifts(g->model(), &random);
  try {
    g->model().map(std::make_shared<testing::FakeDevice>(Proto_v2, v2_test::v2_mesh(true, c.columns)), true, nullptr);
  } catch (const std::exception& e) {
    ADD_FAILURE() << c.name << ": " << e.what();
  }
}

// Returns the number of NPs checked for the next pass's reconfiguration.
size_t map_and_check(const ModelCase& c, uint32_t seed) {
  SCOPED_TRACE(c.name);
  Graph g;
  build_and_map(c, seed, &g);
  size_t reconfigured = 0;
  expect_program_matches(g.model(), &reconfigured);
  return reconfigured;
}

std::vector<std::vector<uint8_t>> programs_of(Model& model) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& sequence : model.sequences()) {
    const ByteView p = sequence->program();
    out.emplace_back(p.data, p.data + p.size);
  }
  return out;
}

TEST(V2ProgramContent, EveryConvolutionKindHoldsItsLayer) {
  using testing::conv_params;
  using testing::depthwise_params;
  using testing::input_params;
  const std::vector<ModelCase> cases = {
      {"conv k1", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(30, 1), "C");
       }},
      {"conv k3", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(13, 3), "C");
       }},
      {"conv k5", [](Graph* g) {
         g->add(LayerType::InputData, input_params(10, 10, 3), "I");
         g->add(LayerType::Conv2D, conv_params(9, 5), "C");
       }},
      {"conv k7", [](Graph* g) {
         g->add(LayerType::InputData, input_params(12, 12, 2), "I");
         g->add(LayerType::Conv2D, conv_params(10, 7), "C");
       }},
      {"conv stride 2 then max pooling", [](Graph* g) {
         g->add(LayerType::InputData, input_params(16, 16, 4), "I");
         g->add(LayerType::Conv2D, with(conv_params(8, 3), {{"kernel_stride", 2}}), "C");
         g->add(LayerType::Conv2D, conv_params(8, 3, 1, 2), "P");
         g->add(LayerType::Conv2D, conv_params(4, 1), "C1");
       }},
      {"4-bit weights", [](Graph* g) {
         g->add(LayerType::InputData, input_params(10, 10, 3), "I");
         g->add(LayerType::Conv2D, with(conv_params(13, 3), {{"weights_bits", 4}}), "C3");
         g->add(LayerType::Conv2D, with(conv_params(9, 5), {{"weights_bits", 4}}), "C5");
         g->add(LayerType::Conv2D, with(conv_params(10, 7), {{"weights_bits", 4}}), "C7");
         // Depthwise layers with 4-bit weights give 4-bit outputs.
         g->add(LayerType::Conv2D, with(conv_params(30, 1), {{"weights_bits", 4}, {"output_bits", 4}}), "C1");
         g->add(LayerType::DepthwiseConv2D, with(depthwise_params(3), {{"weights_bits", 4}, {"output_bits", 4}}), "D3");
         g->add(LayerType::DepthwiseConv2D, with(depthwise_params(5), {{"weights_bits", 4}, {"output_bits", 4}}), "D5");
         g->add(LayerType::DepthwiseConv2D, with(depthwise_params(7), {{"weights_bits", 4}, {"output_bits", 4}}), "D7");
       }},
      {"depthwise k3 k5 k7", [](Graph* g) {
         g->add(LayerType::InputData, input_params(12, 12, 16), "I");
         g->add(LayerType::DepthwiseConv2D, depthwise_params(3), "D3");
         g->add(LayerType::DepthwiseConv2D, depthwise_params(5), "D5");
         g->add(LayerType::DepthwiseConv2D, depthwise_params(7), "D7");
       }},
      {"look-up-table activations", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, with(conv_params(8), {{"activation", 2}}), "C");
         g->add(LayerType::DepthwiseConv2D, with(depthwise_params(3), {{"activation", 2}}), "D");
       }},
      {"transposed", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2DTranspose, {{"filters", 6}, {"kernel_size", 3}, {"output_bits", 8},
                                             {"buffer_bits", 32}, {"activation", 1}}, "T");
         g->add(LayerType::DepthwiseConv2DTranspose, {{"kernel_size", 4}, {"output_bits", 8},
                                                      {"buffer_bits", 32}, {"activation", 1}}, "DT");
       }},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) map_and_check(c, seed++);
}

TEST(V2ProgramContent, FnpTnpSplitSkipAndPasses) {
  using testing::conv_params;
  using testing::input_params;
  const std::vector<ModelCase> cases = {
      {"dense first", [](Graph* g) {
         g->add(LayerType::InputData, input_params(4, 4, 8), "I");
         g->add(LayerType::Dense1D, testing::dense_params(10), "F");
       }},
      {"conv then dense", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(8), "C");
         g->add(LayerType::Dense1D, testing::dense_params(10), "F");
       }},
      {"dense on an FNP2", [](Graph* g) {
         g->add(LayerType::InputData, input_params(1, 1, 2048), "I");
         g->add(LayerType::Dense1D, testing::dense_params(1024), "F");
         g->add(LayerType::Dense1D, testing::dense_params(10), "F2");
       }},
      // Rows whose bytes do not fill their last word: the FNP still reads
      // whole words a row.
      {"dense after a 4-bit convolution, rows of half a word", [](Graph* g) {
         g->add(LayerType::InputData, input_params(3, 2, 4), "I");
         g->add(LayerType::Conv2D, with(conv_params(1), {{"output_bits", 4}}), "C");
         g->add(LayerType::Dense1D,
                with(testing::dense_params(10), {{"weights_bits", 4}, {"output_bits", 4}, {"activation", 1}}), "F");
       }},
      {"dense after an input convolution, rows of 30 bytes", [](Graph* g) {
         g->add(LayerType::InputConv2D, with(input_conv_params(6), {{"input_x", 5}, {"input_y", 5}}), "IC");
         g->add(LayerType::Dense1D, testing::dense_params(10), "F");
       }},
      {"temporal", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(30), "C");
         g->add(LayerType::BufferTempConv, testing::temporal_params(26, 3), "T");
         g->add(LayerType::Conv2D, conv_params(4), "C2");
       }},
      {"depthwise temporal", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(12), "C");
         g->add(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(4), "DT");
         g->add(LayerType::Conv2D, conv_params(4), "C2");
       }},
      {"layers split across NPs", [](Graph* g) {
         g->add(LayerType::InputData, input_params(64, 64, 32), "I");
         g->add(LayerType::Conv2D, conv_params(40), "C");
         g->add(LayerType::DepthwiseConv2D, testing::depthwise_params(3), "D");
       }},
      {"skip connection through an Add", [](Graph* g) { testing::build_short_skip(g); }},
      {"input convolution", [](Graph* g) {
         g->add(LayerType::InputConv2D, input_conv_params(12), "IC");
         g->add(LayerType::Conv2D, conv_params(8), "C");
       }},
      {"input convolution, skip connection and dense across passes", [](Graph* g) {
         g->add(LayerType::InputConv2D, input_conv_params(8), "IC");
         for (int i = 0; i < 8; ++i) g->add(LayerType::Conv2D, conv_params(8), "C" + std::to_string(i));
         g->add(LayerType::Conv2D, conv_params(8), "X1");
         g->add(LayerType::Conv2D, conv_params(8), "X2");
         g->add(LayerType::Add, testing::add_params(), "A", {"X2", "X1"});
         g->add(LayerType::Conv2D, conv_params(8), "X3");
         g->add(LayerType::Dense1D, testing::dense_params(8), "F");
       }, 1},
      {"passes on one column", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         for (int i = 0; i < 8; ++i) g->add(LayerType::Conv2D, conv_params(8), "C" + std::to_string(i));
       }, 1},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) map_and_check(c, seed++);
}

// Passes on one column whose next pass starts on an NP of the pass before:
// the NPs shared carry the next layer's description, an FNP's or a
// depthwise layer's after max pooling without activation. (A TNP-B layer
// never starts a pass.)
TEST(V2ProgramContent, NextPassOnSharedNps) {
  using testing::conv_params;
  using testing::input_params;
  const std::vector<ModelCase> cases = {
      {"dense layers beyond the FNPs", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         for (int i = 0; i < 6; ++i) g->add(LayerType::Conv2D, conv_params(8), "C" + std::to_string(i));
         for (int i = 0; i < 4; ++i) g->add(LayerType::Dense1D, testing::dense_params(16), "F" + std::to_string(i));
       }, 1},
      {"depthwise and max pooling open the next pass", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         for (int i = 0; i < 5; ++i) g->add(LayerType::Conv2D, conv_params(8), "C" + std::to_string(i));
         g->add(LayerType::Conv2D, with(conv_params(8, 3, 1, 2), {{"activation", 0}}), "P");
         g->add(LayerType::DepthwiseConv2D, testing::depthwise_params(3), "D");
       }, 1},
  };
  uint32_t seed = 300;
  for (const auto& c : cases) EXPECT_GT(map_and_check(c, seed++), 0u) << c.name;
}

// I -> C1 -> C2 -> A = Add(C2, C1), the merge still to be consumed.
void short_add_skip(Graph* g) {
  g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g->add(LayerType::Conv2D, testing::conv_params(8), "C1");
  g->add(LayerType::Conv2D, testing::conv_params(8), "C2");
  g->add(LayerType::Add, testing::add_params(), "A", {"C2", "C1"});
}

// The merge A feeds L (which carries it out) and R at one depth, and the
// two meet again in an Add whose inputs come in `order`.
void merge_feeds_a_pair(Graph* g, const std::vector<std::string>& order) {
  short_add_skip(g);
  g->add(LayerType::Conv2D, testing::conv_params(8), "L", {"A"});
  g->add(LayerType::Conv2D, testing::conv_params(8), "R", {"A"});
  g->add(LayerType::Add, testing::add_params(), "A2", order);
  g->add(LayerType::Conv2D, testing::conv_params(8), "C3");
}

// Merges other than a plain Add skip: a Concatenate (whose loaded channels
// land after its first input's), a merge whose result also feeds a later
// merge (a dual output, through a store channel when the consumers lie at
// different depths, else straight to the partner, which leaves a store of a
// merging skip input to its own output), and a split whose two consumers
// lie at the same depth (an alternate layer).
TEST(V2ProgramContent, MergesDualOutputsAndAlternateLayers) {
  using testing::conv_params;
  using testing::input_params;
  const std::vector<ModelCase> cases = {
      {"concatenate skip", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(8), "C1");
         g->add(LayerType::Conv2D, conv_params(8), "C2");
         g->add(LayerType::Conv2D, conv_params(12), "C3");
         g->add(LayerType::Concatenate, {}, "K", {"C3", "C1"});
         g->add(LayerType::Conv2D, conv_params(8), "C4");
       }},
      {"merged result feeds a later merge", [](Graph* g) {
         short_add_skip(g);
         g->add(LayerType::Conv2D, conv_params(8), "C3");
         g->add(LayerType::Conv2D, conv_params(8), "C4");
         g->add(LayerType::Add, testing::add_params(), "A2", {"C4", "A"});
         g->add(LayerType::Conv2D, conv_params(8), "C5");
       }},
      {"merged result feeds two layers at one depth", [](Graph* g) { merge_feeds_a_pair(g, {"R", "L"}); }},
      {"merged result feeds two layers at one depth, the merging one a skip input",
       [](Graph* g) { merge_feeds_a_pair(g, {"L", "R"}); }},
      {"two consumers at one depth", [](Graph* g) {
         g->add(LayerType::InputData, input_params(8, 8, 4), "I");
         g->add(LayerType::Conv2D, conv_params(8), "C1");
         g->add(LayerType::Conv2D, conv_params(8), "L", {"C1"});
         g->add(LayerType::Conv2D, conv_params(8), "R", {"C1"});
         g->add(LayerType::Add, testing::add_params(), "A", {"L", "R"});
         g->add(LayerType::Conv2D, conv_params(8), "C2");
       }},
  };
  uint32_t seed = 400;
  for (const auto& c : cases) map_and_check(c, seed++);
}

// The runtime compares programs byte by byte to tell whether a device holds
// one already: mapping the same model again, or an identical model, must
// give the same bytes.
TEST(V2ProgramContent, SerialisingTwiceGivesTheSameBytes) {
  const ModelCase c{"skip, dense and passes", [](Graph* g) {
                      g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
                      for (int i = 0; i < 6; ++i) {
                        g->add(LayerType::Conv2D, testing::conv_params(8), "C" + std::to_string(i));
                      }
                      g->add(LayerType::Conv2D, testing::conv_params(8), "X1");
                      g->add(LayerType::Conv2D, testing::conv_params(8), "X2");
                      g->add(LayerType::Add, testing::add_params(), "A", {"X2", "X1"});
                      g->add(LayerType::Conv2D, testing::conv_params(8), "X3");
                      g->add(LayerType::Dense1D, testing::dense_params(8), "F");
                    }, 1};
  Graph first, second;
  build_and_map(c, 7, &first);
  build_and_map(c, 7, &second);
  const auto bytes = programs_of(first.model());
  ASSERT_FALSE(bytes.empty());
  ASSERT_FALSE(bytes[0].empty());
  EXPECT_GT(decoded::decode_program(bytes[0]).passes.size(), 1u);
  EXPECT_EQ(programs_of(second.model()), bytes);
  first.model().map(std::make_shared<testing::FakeDevice>(Proto_v2, v2_test::v2_mesh(true, 1)), true, nullptr);
  EXPECT_EQ(programs_of(first.model()), bytes);
}

}  // namespace
}  // namespace lumeq
