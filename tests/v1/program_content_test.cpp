// First-generation programs decoded block by block with the test-only
// decoder and compared with what each layer's parameters and variables say
// its NPs must hold. Expected values come from the layouts, not from the
// library's formatters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/decoded_sequences.h"
#include "common/hrc_weights.h"
#include "common/program_decoder.h"
#include "common/v1_program_view.h"
#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "mapping/layer_mapping.h"
#include "mapping/sequence.h"
#include "model/model.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using decoded::Block;
using hw::Ident;
using T = hw::Type;

// Header codes of the first generation's targets.
constexpr uint8_t kWeights = 0, kThresholds = 4, kFnpRam = 6, kRegisters = 8;

// Shifts the word right by `first`, then masks to `width` bits, so width stays below 32. For
// example, bits(0x12345678, 24, 8) gives 0x12.
uint32_t bits(uint32_t word, uint32_t first, uint32_t width) { return word >> first & ((1u << width) - 1); }

using v1test::v1_mesh_device;

// Sums each coordinate times its stride, so coords must give one index per dimension, outermost
// first; at() throws if there are more coordinates than strides. int32 tensors are read as int32,
// any other type as int8.
int element(const Dense& t, std::initializer_list<uint32_t> coords) {
  uint64_t at = 0;
  size_t i = 0;
  for (uint32_t c : coords) at += uint64_t{c} * t.strides().at(i++);
  if (t.type() == TensorType::int32) return t.data<int32_t>()[at];
  return t.data<int8_t>()[at];
}

// Weights in the range their bit width holds, thresholds and steps that
// the 20-bit fields keep; learning layers keep what compile gave them.
void seed(Model& model, uint32_t seed) {
  // A fixed seed per model makes every run draw the same values, so a failure can be repeated.
  std::mt19937 random(seed);
  for (const auto& layer : model.get_layers()) {
    const LayerType type = layer->params()->layer_type();
    // Layers that map to none of CNP, FNP or HRC are left as they are.
    if (!layer->is_mappable_on(hw::BasicType::CNP) && !layer->is_mappable_on(hw::BasicType::FNP) &&
        !layer->is_mappable_on(hw::BasicType::HRC)) {
      continue;
    }
    if (layer->can_learn()) continue;
    const int b = layer->params()->get("weights_bits");
    const bool separable = type == LayerType::SeparableConvolutional;
    // For example, 8 bits gives -128..127 and 4 bits gives -7..7. A 1-bit non-separable layer
    // gives 0..1. Every other case, 2 bits or a 1-bit separable layer, gives -1..1.
    const int low = b == 8 ? -128 : b == 4 ? -7 : (b == 1 && !separable) ? 0 : -1;
    const int high = b == 8 ? 127 : b == 4 ? 7 : 1;
    for (const char* name : {"weights", "weights_pw"}) {
      if (!layer->variables().has(name)) continue;
      v1test::edit_variable(*layer, name, [&](Dense& w) {
        for (uint64_t i = 0; i < w.dimensions().num_elements(); ++i) {
          // The modulo picks one of high - low + 1 values, so for 4 bits it draws from 15 values,
          // -7 to 7.
          w.data<int8_t>()[i] = static_cast<int8_t>(low + static_cast<int>(random() % (high - low + 1)));
        }
      });
    }
    v1test::edit_variable(*layer, "threshold", [&](Dense& t) {
      // Thresholds of 1 to 500 stay positive and well inside a 20-bit field.
      for (uint64_t i = 0; i < t.dimensions().num_elements(); ++i) t.data<int32_t>()[i] = 1 + random() % 500;
    });
    v1test::edit_variable(*layer, "act_step", [&](Dense& s) {
      // Each step is a whole number of sixteenths, from 1/16 to 25. floor(16 * step) then gives
      // back the integer exactly: 37/16 gives 37.
      for (uint64_t i = 0; i < s.dimensions().num_elements(); ++i) s.data<float>()[i] = (1 + random() % 400) / 16.0f;
    });
  }
}

// Blocks of the record of `pass` whose register block for `ident` carries
// the layer's index.
std::vector<const Block*> np_blocks(const decoded::Pass& pass, const Layer& layer, const Ident& ident,
                                    const decoded::Record** record_out) {
  // Collects the blocks addressed to ident from every track of a record. The first record whose
  // leading block is a 50-word register block with the layer index in word 3 bits 24..31 is
  // returned. record_out is written only on a match; with no match the result is empty.
  for (const auto& record : pass.records) {
    std::vector<const Block*> blocks;
    for (const auto& track : record.tracks)
      for (const auto& b : track.blocks)
        if (b.column == ident.col && b.row == ident.row && b.np_id == ident.id) blocks.push_back(&b);
    if (!blocks.empty() && blocks[0]->code == kRegisters && blocks[0]->payload.size() == 50 &&
        bits(blocks[0]->payload[3], 24, 8) == layer_mapping(layer).layer_index) {
      *record_out = &record;
      return blocks;
    }
  }
  return {};
}

// Checks the register fields of one CNP component against its NP part and the layer's parameters,
// then decodes its weight and threshold blocks.
void expect_conv(const Layer& layer, const hw::Component& comp, const std::vector<const Block*>& blocks) {
  const auto& part = *comp.np_part;
  const uint32_t k = static_cast<uint32_t>(layer.params()->get("kernel_width"));
  const uint32_t b = static_cast<uint32_t>(layer.params()->get("weights_bits"));
  const Dense& w = *layer.variables().get("weights");
  const uint32_t channels = w.dimensions()[1];
  const auto& regs = blocks[0]->payload;
  // Word 3 bits 16..23 hold how many components the whole layer is split into.
  EXPECT_EQ(bits(regs[3], 16, 8), layer_mapping(layer).components->size());
  // Bit widths are stored halved: 4-bit input gives 2.
  EXPECT_EQ(bits(regs[3], 0, 2), layer.input_bits() / 2u);
  EXPECT_EQ(bits(regs[3], 12, 2), static_cast<uint32_t>(layer.params()->get("act_bits")) / 2);
  EXPECT_EQ(bits(regs[3], 2, 2), b == 4 ? 2u : 0u);
  EXPECT_EQ(bits(regs[20], 28, 3), k);
  EXPECT_EQ(bits(regs[20], 8, 1), layer.params()->get("stride_x") == 2 ? 1u : 0u);
  EXPECT_EQ(bits(regs[26], 0, 11), part.start_neuron);
  EXPECT_EQ(bits(regs[26], 16, 11), part.filters);
  // The filter count is rounded up to groups of 8: 12 filters give 2.
  EXPECT_EQ(bits(regs[29], 16, 8), (part.filters + 7) / 8);
  EXPECT_EQ(bits(regs[10], 0, 11), part.input_partition.shape[1]);
  EXPECT_EQ(bits(regs[10], 16, 11), part.input_partition.shape[0]);
  EXPECT_EQ(bits(regs[9], 0, 12), part.input_partition.y);
  EXPECT_EQ(bits(regs[9], 16, 12), part.input_partition.x);
  // The filter count appears in only one of three fields. A 1x1 kernel uses word 20. Other kernels
  // use word 21's low half for 2- or 4-bit weights and its high half for 1-bit weights. The other
  // two fields stay 0.
  EXPECT_EQ(bits(regs[20], 16, 11), k == 1 ? part.filters : 0u);
  EXPECT_EQ(bits(regs[21], 0, 11), k != 1 && b >= 2 ? part.filters : 0u);
  EXPECT_EQ(bits(regs[21], 16, 11), k != 1 && b == 1 ? part.filters : 0u);

  // A convolution NP gets exactly a register block, a weight block and a threshold block, in that
  // order.
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(blocks[1]->code, kWeights);
  ASSERT_EQ(blocks[2]->code, kThresholds);
  const auto& weights = blocks[1]->payload;
  // Word 11 bits 12..21 hold the weight words per channel divided by 4.
  EXPECT_EQ(bits(regs[11], 12, 10), weights.size() / channels / 4);
  const auto got = decoded::v1::std_weights(weights, k, part.filters, channels, b);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t f = 0; f < part.filters; ++f) {
      for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = 0; j < k; ++j) {
          // The weights tensor is indexed filter, channel, row, column, and the filter is offset
          // by the part's first neuron.
          const int v = element(w, {part.start_neuron + f, c, i, j});
          // Bit planes keep 1 and (two planes) -1; 4-bit codes keep the value.
          const int expected = b == 4 ? v : v == 1 ? 1 : (v == -1 && (b == 2 || k == 1)) ? -1 : 0;
          // std_weights flattens channel, filter, row, column. With 16 filters and k = 3, channel
          // 1, filter 2 at 0,0 is ((1*16+2)*3+0)*3+0 = 162.
          ASSERT_EQ(got[((size_t{c} * part.filters + f) * k + i) * k + j], expected)
              << "channel " << c << " filter " << part.start_neuron + f << " at " << i << "," << j;
        }
      }
    }
  }
  const auto t = decoded::v1::thresholds(blocks[2]->payload);
  ASSERT_EQ(t.size(), part.filters);
  const bool activation = layer.params()->get("activation") != 0;
  const Dense& steps = *layer.variables().get("act_step");
  for (uint32_t f = 0; f < part.filters; ++f) {
    const uint32_t n = part.start_neuron + f;
    // Without activation the threshold is -524288, the lowest 20-bit two's complement value. With
    // activation it is the layer's own threshold.
    EXPECT_EQ(t[f].threshold, activation ? element(*layer.variables().get("threshold"), {n}) : -524288);
    // The step is compared even without activation, as the floor of sixteen times the float step.
    EXPECT_EQ(t[f].step, static_cast<uint32_t>(std::floor(16 * steps.data<float>()[n])));
  }
}

// A separable convolution: its register fields, the whole layer's depthwise
// kernels, the NP's pointwise weights after them (at the next 16-word
// boundary) and its thresholds.
void expect_separable(const Layer& layer, const hw::Component& comp, const std::vector<const Block*>& blocks) {
  // Only word 3's weight-width codes and the neuron range are read from the registers here.
  const auto& part = *comp.np_part;
  const uint32_t k = static_cast<uint32_t>(layer.params()->get("kernel_width"));
  const uint32_t b = static_cast<uint32_t>(layer.params()->get("weights_bits"));
  const Dense& dw = *layer.variables().get("weights");
  const Dense& pw = *layer.variables().get("weights_pw");
  const uint32_t channels = dw.dimensions()[1];
  const auto& regs = blocks[0]->payload;
  // Word 3 bits 2..3 are 1 for a separable layer, where a convolution has 0 or 2.
  EXPECT_EQ(bits(regs[3], 2, 2), 1u);
  // Both the depthwise and the pointwise width codes are the weight bits halved: 2 bits give 1, 4
  // bits give 2.
  EXPECT_EQ(bits(regs[3], 4, 2), b / 2);
  EXPECT_EQ(bits(regs[3], 8, 2), b / 2);
  EXPECT_EQ(bits(regs[26], 0, 11), part.start_neuron);
  EXPECT_EQ(bits(regs[26], 16, 11), part.filters);
  ASSERT_EQ(blocks.size(), 4u);
  ASSERT_EQ(blocks[1]->code, kWeights);
  ASSERT_EQ(blocks[2]->code, kWeights);
  // Depthwise weights start at address 0. The pointwise block starts at the depthwise size rounded
  // up to 16 words: 40 words give (40+15)/16 = 3.
  EXPECT_EQ(blocks[1]->address, 0);
  EXPECT_EQ(blocks[2]->address, (blocks[1]->payload.size() + 15) / 16);
  const auto dw_got = decoded::v1::separable_depthwise(blocks[1]->payload, k, channels, b);
  // The depthwise kernels are read at filter index 0 for every channel, so each NP's image carries
  // the whole layer's kernels. The values are compared exactly, not as bit planes.
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < k; ++i)
      for (uint32_t j = 0; j < k; ++j)
        ASSERT_EQ(dw_got[(c * k + i) * k + j], element(dw, {0, c, i, j})) << "channel " << c << " at " << i << "," << j;
  // Pointwise values are flattened channel, then filter, and only this NP's filters from
  // start_neuron on are compared.
  const auto pw_got = decoded::v1::separable_pointwise(blocks[2]->payload, part.filters, channels, b);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < part.filters; ++f)
      ASSERT_EQ(pw_got[c * part.filters + f], element(pw, {part.start_neuron + f, c, 0, 0})) << c << "," << f;
  EXPECT_EQ(blocks[3]->code, kThresholds);
  // Thresholds take two words per filter.
  EXPECT_EQ(blocks[3]->payload.size(), 2u * part.filters);
}

// An input convolution of kernel 3 over three channels on the HRC: its
// configuration, one weight SRAM per colour, the thresholds and steps, and
// the start sequence.
void expect_hrc(const Layer& layer, const decoded::Pass& pass) {
  // Keeps the input blocks of the last record whose first input block is 8 words at address 8. A
  // later matching record replaces an earlier one.
  std::vector<const Block*> blocks;
  for (const auto& record : pass.records) {
    std::vector<const Block*> found;
    for (const auto& track : record.tracks)
      for (const auto& b : track.blocks)
        if (b.input_block) found.push_back(&b);
    if (!found.empty() && found[0]->address == 8 && found[0]->payload.size() == 8) blocks = found;
  }
  // Twelve blocks are expected: the configuration, four select-and-write pairs, the threshold
  // block, and three start words.
  ASSERT_EQ(blocks.size(), 1 + 2 * 4 + 3u);
  const uint32_t filters = static_cast<uint32_t>(layer.params()->get("filters"));
  const auto& regs = blocks[0]->payload;
  EXPECT_EQ(bits(regs[0], 0, 1), 1u);
  EXPECT_EQ(bits(regs[0], 4, 2), 0u);  // kernel 3
  EXPECT_EQ(bits(regs[0], 12, 1), 0u);  // three channels
  EXPECT_EQ(bits(regs[1], 0, 3), static_cast<uint32_t>(layer.params()->get("stride_y")));
  // Word 4 bits 16..24 hold the filter count minus one: 8 filters give 7.
  EXPECT_EQ(bits(regs[4], 16, 9), filters - 1);
  const Dense& w = *layer.variables().get("weights");
  // The first three selects each set one bit, 0 to 2, for the three colours. The fourth sets bit
  // 31.
  const uint32_t selects[] = {1u << 0, 1u << 1, 1u << 2, 1u << 31};
  for (uint32_t s = 0; s < 4; ++s) {
    // Each select goes to address 32 and is followed by a block with code 0 at address 40. Only
    // the first three of these are compared with the weights.
    EXPECT_EQ(blocks[1 + 2 * s]->address, 32);
    EXPECT_EQ(blocks[1 + 2 * s]->payload, (std::vector<uint32_t>{selects[s]}));
    EXPECT_EQ(blocks[2 + 2 * s]->code, 0);
    EXPECT_EQ(blocks[2 + 2 * s]->address, 40);
    if (s < 3) testing::expect_hrc_weights3(blocks[2 + 2 * s]->payload, w, s, filters);
  }
  // Thresholds as 24-bit two's complement, steps in sixteenths.
  const auto& th = blocks[8]->payload;
  ASSERT_EQ(th.size(), 2u * filters);
  const Dense& steps = *layer.variables().get("act_step");
  for (uint32_t f = 0; f < filters; ++f) {
    // The mask keeps the low 24 bits: a threshold of 300 gives 0x00012C.
    EXPECT_EQ(th[2 * f], static_cast<uint32_t>(element(*layer.variables().get("threshold"), {f})) & 0xFFFFFF);
    EXPECT_EQ(th[2 * f + 1], static_cast<uint32_t>(std::floor(16 * steps.data<float>()[f])));
  }
  // The start sequence writes configuration word 0 with bit 0 cleared, then 1, then 0.
  EXPECT_EQ(blocks[9]->payload, (std::vector<uint32_t>{regs[0] & ~1u}));
  EXPECT_EQ(blocks[10]->payload, (std::vector<uint32_t>{1}));
  EXPECT_EQ(blocks[11]->payload, (std::vector<uint32_t>{0}));
}

// The FNP memory of a fully connected layer: one row per neuron.
void expect_fnp_memory(const Layer& layer, const std::vector<uint32_t>& ram) {
  // The weights tensor is units by inputs, and fnp_rows returns one decoded row per unit.
  const Dense& w = *layer.variables().get("weights");
  const uint32_t units = w.dimensions()[0], inputs = w.dimensions()[1];
  const uint32_t b = static_cast<uint32_t>(layer.params()->get("weights_bits"));
  const auto rows = decoded::v1::fnp_rows(ram, units, inputs, b);
  const bool activation = layer.params()->get("activation") != 0;
  const Dense& steps = *layer.variables().get("act_step");
  for (uint32_t n = 0; n < units; ++n) {
    EXPECT_EQ(rows[n].threshold, activation ? element(*layer.variables().get("threshold"), {n}) : -524288);
    // Unlike the CNP thresholds, an FNP row without activation holds step 0 as well as the -524288
    // threshold.
    EXPECT_EQ(rows[n].step, activation ? static_cast<uint32_t>(std::floor(16 * steps.data<float>()[n])) : 0u);
    for (uint32_t i = 0; i < inputs; ++i) {
      const int v = element(w, {n, i});
      ASSERT_EQ(rows[n].weights[i], v) << "neuron " << n << " input " << i;
    }
  }
}

// Checks a fully connected component's registers. It then finds its memory either in the image
// itself or in the record's FNP2 words.
void expect_dense(const Layer& layer, const hw::Component& comp, const std::vector<const Block*>& blocks,
                  const decoded::Record& record) {
  const auto& regs = blocks[0]->payload;
  const Dense& w = *layer.variables().get("weights");
  const bool fnp3 = comp.type == T::FNP3;
  // Word 1 bits 20..21 are 1 on an FNP3 and 3 on any other FNP.
  EXPECT_EQ(bits(regs[1], 20, 2), fnp3 ? 1u : 3u);
  EXPECT_EQ(bits(regs[15], 0, 17), w.dimensions()[0]);
  const Shape in = layer.input_dimensions()[0];
  // The input size counts 32-value words: a 4x4x4 input of 64 values gives 2.
  EXPECT_EQ(bits(regs[14], 0, 18), (in[0] * in[1] * in[2] + 31) / 32);
  EXPECT_EQ(bits(regs[10], 16, 11), in[0]);
  // An FNP3 receives its memory as a second block with code 6. Otherwise the memory travels in the
  // record's fnp2 words.
  if (fnp3) {
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1]->code, kFnpRam);
    expect_fnp_memory(layer, blocks[1]->payload);
  } else {
    ASSERT_TRUE(record.fnp2.has_value());
    expect_fnp_memory(layer, record.fnp2->words);
  }
}

// Walks every pass of every decoded sequence. Each input convolution is checked once through its
// HRC blocks. Each convolution, separable convolution and fully connected layer is checked once
// per component. Other layer types and learning layers are skipped.
void expect_program_matches(Model& model) {
  size_t checked = 0;
  std::vector<testing::DecodedSequence> decoded;
  // decoded_sequences pairs each sequence with its decoded program, whose passes are indexed like
  // the sequence's passes.
  ASSERT_NO_THROW(decoded = testing::decoded_sequences(model));
  for (const auto& [sequence, program] : decoded) {
    for (size_t p = 0; p < sequence->passes().size(); ++p) {
      for (const auto& layer : sequence->passes()[p]->layers) {
        const LayerType type = layer->params()->layer_type();
        if (type == LayerType::InputConvolutional) {
          SCOPED_TRACE(layer->get_name());
          expect_hrc(*layer, program.passes[p]);
          ++checked;
          continue;
        }
        if (type != LayerType::Convolutional && type != LayerType::SeparableConvolutional &&
            type != LayerType::FullyConnected) {
          continue;
        }
        if (layer->can_learn()) continue;  // in the learning records
        for (const auto& comp : *layer_mapping(*layer).components) {
          SCOPED_TRACE(layer->get_name());
          const decoded::Record* record = nullptr;
          const auto blocks = np_blocks(program.passes[p], *layer, comp.ident, &record);
          ASSERT_FALSE(blocks.empty());
          if (type == LayerType::Convolutional) {
            expect_conv(*layer, comp, blocks);
          } else if (type == LayerType::SeparableConvolutional) {
            expect_separable(*layer, comp, blocks);
          } else {
            expect_dense(*layer, comp, blocks, *record);
          }
          ++checked;
        }
      }
    }
  }
  // Fails when nothing was checked, so an empty program cannot pass.
  EXPECT_GT(checked, 0u);
}

struct ModelCase {
  const char* name;
  std::function<void(testing::Graph*)> build;
};

// Five small models cover the bit widths, kernel sizes, stride 2, the HRC, separable layers and a
// fully connected layer without activation. Each model is seeded from 11 upward and mapped on the
// first-generation mesh. A mapping failure is recorded and the next case still runs.
TEST(V1ProgramContent, ConvolutionsAndFullyConnectedLayers) {
  using v1test::conv_params;
  const testing::Params fc = {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
  const std::vector<ModelCase> cases = {
      {"1-bit 3x3 then fully connected", [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
         g->add(LayerType::Convolutional, conv_params({{"filters", 16}}), "conv");
         g->add(LayerType::FullyConnected, fc, "fc");
       }},
      {"2-bit 5x5 and 4-bit 3x3", [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(8, 8, 2, 4), "in");
         g->add(LayerType::Convolutional,
                conv_params({{"kernel_width", 5}, {"kernel_height", 5}, {"weights_bits", 2}, {"filters", 12}}), "c5");
         g->add(LayerType::Convolutional, conv_params({{"weights_bits", 4}, {"filters", 11}}), "c3");
       }},
      {"1x1, 7x7 and 3x3 with stride 2", [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(16, 16, 3, 4), "in");
         g->add(LayerType::Convolutional,
                conv_params({{"kernel_width", 1}, {"kernel_height", 1}, {"filters", 30}}), "c1");
         g->add(LayerType::Convolutional,
                conv_params({{"kernel_width", 7}, {"kernel_height", 7}, {"weights_bits", 4}}), "c7");
         g->add(LayerType::Convolutional, conv_params({{"stride_x", 2}, {"stride_y", 2}, {"weights_bits", 2}}), "s2");
       }},
      {"input convolution then separable convolutions", [&](testing::Graph* g) {
         g->add(LayerType::InputConvolutional,
                v1test::input_conv_params({{"filters", 8}, {"kernel_width", 3}, {"kernel_height", 3}}), "hrc");
         g->add(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 2}, {"filters", 12}}), "sep2");
         g->add(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 4}, {"filters", 6}}), "sep4");
       }},
      {"2-bit fully connected without activation", [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(4, 4, 4, 4), "in");
         g->add(LayerType::FullyConnected, {{"units", 6}, {"weights_bits", 2}, {"activation", 0}, {"act_bits", 1}},
                "fc");
       }},
  };
  uint32_t s = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Graph g;
    c.build(&g);
    seed(g.model(), s++);
    try {
      g.model().map(v1_mesh_device(), true, nullptr);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    expect_program_matches(g.model());
  }
}

// Column range of a component list; a lone HRC counts as column 1.
struct Range {
  uint32_t low, high;
};

// Starts from {255, 0}, so an empty list gives low 255 and high 0. Components in columns 1 and 3
// give {1, 3}.
Range columns(const std::vector<hw::Component>& list) {
  if (list.size() == 1 && list[0].type == T::HRC) return {1, 1};
  Range r{255, 0};
  for (const auto& c : list) r = {std::min<uint32_t>(r.low, c.ident.col), std::max<uint32_t>(r.high, c.ident.col)};
  return r;
}

struct Placed {
  std::shared_ptr<Layer> layer;
  // The index of the pass that holds the layer within its sequence.
  size_t pass;
};

// The mapped layers of every pass, in order.
std::vector<Placed> placed_layers(const Sequence& sequence) {
  // Only layers with a mapping and a non-empty component list are kept, pass by pass in layer
  // order.
  std::vector<Placed> out;
  for (size_t p = 0; p < sequence.passes().size(); ++p)
    for (const auto& layer : sequence.passes()[p]->layers)
      if (find_layer_mapping(*layer) && layer_mapping(*layer).components && !layer_mapping(*layer).components->empty())
        out.push_back({layer, p});
  return out;
}

// Words 32 to 35 and the input-buffer sizes of an image whose NP the next
// pass's first layer N uses again as `reused`.
void expect_reconfiguration(const std::vector<uint32_t>& regs, const Layer& next, const hw::Component& reused,
                            uint32_t link) {
  // Any FNP type takes the first branch. Everything else is treated as a CNP with an NP part.
  const bool fnp = reused.type == T::FNP2 || reused.type == T::FNP3;
  const Shape in = next.input_dimensions()[0];
  const uint32_t w = in[0], h = in[1], ch = in[2], ib = next.input_bits();
  // Word 32 bits 0..2 are 7 when the reused NP is an FNP and 5 otherwise.
  EXPECT_EQ(bits(regs[32], 0, 3), fnp ? 7u : 5u);
  EXPECT_EQ(bits(regs[32], 4, 2), ib / 2);
  EXPECT_EQ(bits(regs[32], 24, 8), link);
  // The starting need is the next layer's whole input in 32-value words: 8x8x3 gives (192+31)/32 =
  // 6.
  uint32_t needed = (w * h * ch + 31) / 32;
  if (fnp) {
    // The mask covers both 12-bit offset fields, which an FNP leaves at zero.
    EXPECT_EQ(regs[33] & 0x0FFF0FFF, 0u);
    EXPECT_EQ(bits(regs[34], 0, 11), h);
    EXPECT_EQ(bits(regs[34], 16, 11), w);
    EXPECT_EQ(bits(regs[35], 0, 18), w * h);
  } else {
    ASSERT_TRUE(reused.np_part.has_value());
    const auto& p = reused.np_part->spatial_partition;
    const auto& q = reused.np_part->input_partition;
    EXPECT_EQ(bits(regs[33], 0, 12), q.y);
    EXPECT_EQ(bits(regs[33], 16, 12), q.x);
    EXPECT_EQ(bits(regs[34], 0, 11), q.shape[1]);
    EXPECT_EQ(bits(regs[34], 16, 11), q.shape[0]);
    // Bytes per input row: a partition 8 wide at 4 bits gives (32+7)/8 = 4.
    const uint32_t container = (q.shape[0] * ib + 7) / 8;
    EXPECT_EQ(bits(regs[35], 16, 9), container);
    // Channels times the row bytes in words: 16 channels with 4 bytes give (64+3)/4 = 16.
    EXPECT_EQ(bits(regs[35], 0, 14), (p.shape[2] * container + 3) / 4);
    // Rows times row words: 8 rows with those numbers give 8 * ((4*16*8+31)/32) = 128. The larger
    // of this and the whole-input count is kept.
    needed = std::max(needed, q.shape[1] * ((container * p.shape[2] * 8 + 31) / 32));
  }
  // The buffer keeps what this layer needs as well, so it is at least the
  // next layer's need, and an FNP next to a CNP image reserves 0x2501 words.
  if (fnp && !bits(regs[1], 4, 1)) needed = std::max(needed, 0x2501u);
  EXPECT_GE(bits(regs[4], 0, 18), needed);
  // Word 14 repeats the buffer size held in word 4.
  EXPECT_EQ(bits(regs[4], 0, 18), bits(regs[14], 0, 18));
}

// Routing and reconfiguration of every NP register image, from the pass
// structure alone: a layer's input comes from the layer before it (the DMA
// or the HRC for the first one, the DMA and the previous pass's last layer
// for a pass's first) and its output goes to the layer after it (the next
// pass's first layer, the DMA for the model's last one).
// Counts in `reconfigured` the images checked for reconfiguration.
void expect_routing(const Sequence& sequence, const decoded::Program& program, const Device& device,
                    size_t* reconfigured) {
  // Routing is derived only from the order of the placed layers and their passes.
  const auto layers = placed_layers(sequence);
  const Mesh& mesh = device.mesh();
  // The DMA stands in as a component at the mesh's DMA event ident.
  const hw::Component dma(hw::Type::DMA, mesh.dma_event);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& layer = *layers[i].layer;
    const size_t pass = layers[i].pass;
    if (layer.params()->layer_type() == LayerType::InputConvolutional) continue;  // HRC registers differ
    SCOPED_TRACE(layer.get_name());
    const LayerMapping& mapping = layer_mapping(layer);
    const auto& own = *mapping.components;
    // A layer starts a pass when the placed layer before it lies in another pass.
    const bool starts_pass = pass > 0 && layers[i - 1].pass != pass;
    // A pass's first layer keeps the DMA among its sources when it also
    // reads what the previous pass left.
    std::vector<hw::Component> sources;
    if (i == 0 || starts_pass) sources.push_back(dma);
    if (i > 0) {
      const auto& before = *layer_mapping(*layers[i - 1].layer).components;
      sources.insert(sources.end(), before.begin(), before.end());
    }
    const bool last = i + 1 == layers.size();
    const std::vector<hw::Component> destinations =
        last ? std::vector<hw::Component>{dma} : *layer_mapping(*layers[i + 1].layer).components;
    const bool ends_pass = !last && layers[i + 1].pass != pass;
    // The routing byte is 0xFF for the model's last layer. When this layer ends its pass it is
    // this layer's index plus one, wrapped to a byte. Otherwise it is the next layer's index.
    // Index 3 ending a pass gives 4.
    const uint32_t routing =
        last ? 0xFF : ends_pass ? (mapping.layer_index + 1u) & 0xFF : layer_mapping(*layers[i + 1].layer).layer_index;
    // The first layer of the next pass, whose NPs this pass's images prepare.
    const Layer* next = nullptr;
    // Finds the first placed layer of the next pass, if any.
    for (size_t j = i + 1; j < layers.size() && !next; ++j)
      if (layers[j].pass == pass + 1) next = layers[j].layer.get();
    const Range s = columns(sources), d = columns(destinations), o = columns(own);
    for (const auto& comp : own) {
      SCOPED_TRACE("NP " + std::to_string(comp.ident.col) + "," + std::to_string(comp.ident.row) + "," +
                   std::to_string(comp.ident.id));
      const decoded::Record* record = nullptr;
      const auto blocks = np_blocks(program.passes[pass], layer, comp.ident, &record);
      ASSERT_FALSE(blocks.empty());
      const auto& regs = blocks[0]->payload;
      // Word 2 bit 7 marks the images of a pass's first layer.
      EXPECT_EQ(bits(regs[2], 7, 1), starts_pass ? 1u : 0u);
      // Word 44 bits 0..2 are 4 on the images of a pass's last layer, otherwise 0.
      EXPECT_EQ(bits(regs[44], 0, 3), ends_pass ? 4u : 0u);
      // The upper half of word 44 is 0x0608 when the routing byte is 0xFF, otherwise 0xFF08.
      EXPECT_EQ(bits(regs[44], 16, 16), (routing == 0xFF ? 0x06u : 0xFFu) << 8 | 0x08u);
      // Column ranges pack as high << 8 | low: destinations in columns 2..3 give 0x0302.
      EXPECT_EQ(bits(regs[45], 0, 16), d.high << 8 | d.low);
      EXPECT_EQ(bits(regs[45], 24, 8), routing);
      EXPECT_EQ(bits(regs[46], 0, 16), s.high << 8 | s.low);
      EXPECT_EQ(bits(regs[46], 30, 2), 0u);
      // Word 47 spans both the NP's own columns and its destinations: own 1..1 with destinations
      // 2..3 gives 0x0301.
      EXPECT_EQ(regs[47], std::max(o.high, d.high) << 8 | std::min(o.low, d.low));
      if (comp.type == T::FNP2) {
        // The low 20 bits of word 49 hold a one-hot NP id from bit 16, the column at bits 8..15
        // and the row at bits 0..7. An ident with id 1, column 2, row 0 gives 0x20200.
        EXPECT_EQ(bits(regs[49], 0, 20),
                  (1u << mesh.dma_conf.id) << 16 | uint32_t{mesh.dma_conf.col} << 8 | mesh.dma_conf.row);
      }
      // Looks for the component of the next pass's first layer on this same NP.
      const hw::Component* reused = nullptr;
      if (next)
        for (const auto& c : *layer_mapping(*next).components)
          if (!reused && c.ident == comp.ident) reused = &c;
      if (reused) {
        // The link of the next pass's first layer: the routing byte of this
        // pass's last layer.
        size_t last_of_pass = i;
        while (layers[last_of_pass + 1].pass == pass) ++last_of_pass;
        // The loop stops inside the list because a reused NP means a later layer in pass + 1
        // exists. The link is the last layer's index plus one, wrapped to a byte.
        expect_reconfiguration(regs, *next, *reused, (layer_mapping(*layers[last_of_pass].layer).layer_index + 1u) & 0xFF);
        ++*reconfigured;
      } else {
        // NPs that the next pass does not reuse leave words 32 to 35 all zero.
        EXPECT_EQ(regs[32], 0u);
        EXPECT_EQ(regs[33], 0u);
        EXPECT_EQ(regs[34], 0u);
        EXPECT_EQ(regs[35], 0u);
      }
    }
  }
}

// A device whose CNPs span three columns, so that column ranges differ,
// with few enough of them that longer models need several passes.
std::shared_ptr<Device> three_column_device(uint8_t cnps_per_column) {
  // Each column from 1 to 3 gets cnps_per_column CNP1s in row 1, and column 4 row 2 gets one FNP3
  // and one FNP2.
  std::vector<np::Info> nps;
  for (uint8_t col = 1; col <= 3; ++col)
    for (uint8_t id = 0; id < cnps_per_column; ++id) nps.emplace_back(hw::Ident(col, 1, id), std::set<T>{T::CNP1});
  nps.emplace_back(hw::Ident(4, 2, 0), std::set<T>{T::FNP3});
  nps.emplace_back(hw::Ident(4, 2, 1), std::set<T>{T::FNP2});
  return std::make_shared<testing::FakeDevice>(
      KX400_v1, Mesh(IpVersion::v1, hw::Ident(9, 0, 0), hw::Ident(9, 3, 1), np::Info::hrc(false), nps));
}

// Takes the parameters by value and returns the copy with only units replaced.
testing::Params with_units(testing::Params params, int units) {
  params["units"] = units;
  return params;
}

// Each case maps onto a three-column device and states the fewest passes it must take. Routing of
// every image is then checked against the pass structure. Reconfigured images must appear exactly
// when a case expects more than one pass.
TEST(V1ProgramContent, RoutingAndReconfiguration) {
  using v1test::conv_params;
  struct Case {
    const char* name;
    uint8_t cnps_per_column;
    std::function<void(testing::Graph*)> build;
    size_t passes;
  };
  const testing::Params fc = {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
  const std::vector<Case> cases = {
      {"convolutions over three columns then fully connected", 4, [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
         g->add(LayerType::Convolutional, conv_params({{"filters", 16}}), "c1");
         g->add(LayerType::Convolutional, conv_params({{"filters", 24}}), "c2");
         g->add(LayerType::FullyConnected, fc, "fc");
       }, 1},
      {"input convolution first", 4, [&](testing::Graph* g) {
         g->add(LayerType::InputConvolutional,
                v1test::input_conv_params({{"filters", 8}, {"kernel_width", 3}, {"kernel_height", 3}}), "hrc");
         g->add(LayerType::Convolutional, conv_params({{"filters", 8}}), "c1");
       }, 1},
      {"a convolution split over two columns", 1, [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(8, 8, 64, 4), "in");
         g->add(LayerType::Convolutional, conv_params({{"filters", 256}, {"weights_bits", 4}}), "wide");
         g->add(LayerType::Convolutional, conv_params({{"filters", 8}}), "after");
       }, 1},
      {"fully connected layers over two passes", 1, [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(4, 4, 8, 4), "in");
         g->add(LayerType::FullyConnected, with_units(fc, 40), "fc1");
         g->add(LayerType::FullyConnected, with_units(fc, 30), "fc2");
         g->add(LayerType::FullyConnected, fc, "fc3");
       }, 2},
      {"more convolutions than NPs", 1, [&](testing::Graph* g) {
         g->add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
         for (int i = 0; i < 5; ++i) g->add(LayerType::Convolutional, conv_params({{"filters", 8}}), "c" + std::to_string(i));
         g->add(LayerType::FullyConnected, fc, "fc");
       }, 2},
  };
  uint32_t s = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Graph g;
    c.build(&g);
    seed(g.model(), s++);
    const auto device = three_column_device(c.cnps_per_column);
    try {
      g.model().map(device, true, nullptr);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    std::vector<testing::DecodedSequence> decoded;
    ASSERT_NO_THROW(decoded = testing::decoded_sequences(g.model()));
    // Each model here maps to exactly one sequence.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_GE(decoded[0].sequence->passes().size(), c.passes);
    size_t reconfigured = 0;
    expect_routing(*decoded[0].sequence, decoded[0].program, *device, &reconfigured);
    EXPECT_EQ(reconfigured > 0, c.passes > 1);
  }
}

// The learning program: the learning NP's registers with learning on and
// off, and its FNP memory completed with class, weight count, learning
// threshold and swap threshold per neuron.
TEST(V1ProgramContent, LearningRecords) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
  g.add(LayerType::Convolutional, v1test::conv_params({{"act_bits", 1}}), "conv");
  auto fc = g.add(LayerType::FullyConnected, {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}},
                  "fc");
  seed(g.model(), 5);
  // Compiling for learning comes before mapping, so the program carries learning records for the
  // fully connected layer.
  v1test::compile_for_learning(g.model());
  g.model().map(v1_mesh_device(), true, nullptr);
  ASSERT_EQ(g.model().sequences().size(), 1u);
  const ByteView bytes = g.model().sequences()[0]->program();
  // Decodes the raw program bytes directly, not through decoded_sequences.
  const auto program = decoded::decode_program(bytes.data, bytes.size);
  ASSERT_TRUE(program.learning.has_value());
  const auto& learning = *program.learning;
  const hw::Component& comp = layer_mapping(*fc).components->front();
  EXPECT_EQ(learning.position.column, comp.ident.col);
  EXPECT_EQ(learning.position.id, comp.ident.id);

  // Both register records: one 50-word block for the learning NP, the
  // layer's index, and images that differ only in learning words.
  const auto& on = learning.registers_on.blocks;
  const auto& off = learning.registers_off.blocks;
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  for (const auto* b : {&on[0], &off[0]}) {
    EXPECT_EQ(b->code, kRegisters);
    EXPECT_EQ(b->np_id, comp.ident.id);
    ASSERT_EQ(b->payload.size(), 50u);
    EXPECT_EQ(bits(b->payload[3], 24, 8), layer_mapping(*fc).layer_index);
    // Word 15 bits 0..16 hold the layer's 10 units in both images.
    EXPECT_EQ(bits(b->payload[15], 0, 17), 10u);
  }
  EXPECT_NE(on[0].payload, off[0].payload);
  for (size_t word = 0; word < 50; ++word) {
    // Only words 36 to 38 may differ between the on and off images.
    if (word < 36 || word > 38) EXPECT_EQ(on[0].payload[word], off[0].payload[word]) << "word " << word;
  }

  // The memory: 1-bit weights, classes of 5 neurons, 4 weights, the
  // learning thresholds split over words 2 and 3.
  const std::vector<uint32_t>* ram = nullptr;
  // As in expect_dense, an FNP3's memory is one block with code 6, while an FNP2's memory sits in
  // the record's fnp2 words.
  if (comp.type == T::FNP3) {
    ASSERT_EQ(learning.weights.tracks.size(), 1u);
    ASSERT_EQ(learning.weights.tracks[0].blocks.size(), 1u);
    EXPECT_EQ(learning.weights.tracks[0].blocks[0].code, kFnpRam);
    ram = &learning.weights.tracks[0].blocks[0].payload;
  } else {
    ASSERT_TRUE(learning.weights.fnp2.has_value());
    ram = &learning.weights.fnp2->words;
  }
  const Dense& w = *fc->variables().get("weights");
  const auto rows = decoded::v1::fnp_rows(*ram, 10, w.dimensions()[1], 1);
  const Dense& t_learning = *fc->variables().get("threshold_learning");
  const Dense& swap = *fc->variables().get("thswap");
  for (uint32_t n = 0; n < 10; ++n) {
    // Neurons 0 to 4 belong to class 1 and neurons 5 to 9 to class 2.
    EXPECT_EQ(rows[n].class_number, n / 5 + 1) << n;
    const uint32_t t = static_cast<uint32_t>(element(t_learning, {n}));
    // Word 2 holds the weight count 4 in its low half and bits 16..19 of the learning threshold. A
    // learning threshold of 0x12345 gives 0x10004.
    EXPECT_EQ(rows[n].word2, (4u & 0xFFFF) | (t & 0xF0000)) << n;
    // Word 3 holds the learning threshold's low 16 bits in its upper half and the swap threshold
    // below them: 0x12345 puts 0x2345 in the upper half.
    EXPECT_EQ(rows[n].word3, (t & 0xFFFF) << 16 | static_cast<uint32_t>(element(swap, {n}))) << n;
    EXPECT_EQ(rows[n].threshold, element(*fc->variables().get("threshold"), {n}));
    for (uint32_t i = 0; i < w.dimensions()[1]; ++i) ASSERT_EQ(rows[n].weights[i], element(w, {n, i})) << n << "," << i;
  }
}

}  // namespace
}  // namespace lumeq
