/*
 * Tests learning for a FullyConnected layer on an FNP. One side records the programs that turn
 * learning on and off and that load the learning memory. The other reads a learned memory image
 * back into the layer's variables. LearningLayer builds a one-layer model, compiles it with
 * unsupervised learning parameters and maps it onto the FNP at kFnp; set() then edits per-neuron
 * variables and record() produces the records. Both directions share one memory layout: per-neuron
 * rows of four words and then the input bits. update_learn_vars skips a two-word block header only
 * when its flag is true.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/loader_fixture.h"
#include "model/layer_impl.h"
#include "model/model.h"
#include "v1/fnp_recording.h"
#include "v1/learn_recording.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::edit_variable;
using v1test::map_layer;

const hw::Ident kFnp(2, 1, 0);

// InputData (1 x 1 x inputs, 1 bit) -> FullyConnected of `units` 1-bit
// neurons, compiled for learning with `classes` classes and 5 weights a
// neuron, mapped on one FNP.
struct LearningLayer {
  testing::Graph g;
  Layer* fc;

  // classes is a double because it goes into the learning parameter map. Compiling with these
  // parameters is what the recorder checks for: Refusals shows that an uncompiled layer is
  // refused.
  LearningLayer(uint32_t inputs, int units, double classes, hw::Type type = hw::Type::FNP3) {
    g.add(LayerType::InputData, testing::input_params(1, 1, inputs, 1), "in");
    fc = g.add(LayerType::FullyConnected,
               {{"units", units}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc")
             .get();
    g.model().compile(*LearningParams::create(LearningType::LumeqUnsupervised,
                                              {{"num_weights", 5},
                                               {"num_classes", classes},
                                               {"initial_plasticity", 0.5},
                                               {"learning_competition", 0.25},
                                               {"min_plasticity", 0.1},
                                               {"plasticity_decay", 0.5}}));
    map_layer(*fc, {hw::Component(type, kFnp)});
  }

  // Overwrites one int32 element of a named variable through edit_variable; neuron indexes the
  // flat data directly.
  void set(const std::string& name, uint32_t neuron, int32_t value) {
    edit_variable(*fc, name, [&](Dense& v) { v.data<int32_t>()[neuron] = value; });
  }
  // A new default v1 device is built on every call, and the last argument is false in every call
  // in this file.
  program::LearnRecordsPtr record() {
    const testing::FakeDevice device = v1test::v1_device();
    return v1::record_program_learning_dense_layer(device, *fc, false);
  }
};

// The only block of a one-block record.
std::vector<uint32_t> payload(const program::Record& record) {
  EXPECT_EQ(record.tracks.size(), 1u);
  const std::vector<uint32_t>& words = record.tracks.at(0).words;
  // Skipping the first two words drops the block header that comes before each track's payload.
  return std::vector<uint32_t>(words.begin() + 2, words.end());
}

TEST(V1LearningProgram, RecordsOnAnFnp3) {
  // 100 inputs, 6 neurons and 3 classes on an FNP3. Neuron 0 gets a learning threshold wider than
  // 16 bits so that its split across two words can be checked.
  LearningLayer f(100, 6, 3);
  f.set("threshold_learning", 0, 0x12345);
  f.set("thswap", 0, 7);
  const program::LearnRecordsPtr records = f.record();
  const testing::FakeDevice device = v1test::v1_device();

  // The two register images differ only in the learning words 36 to 38.
  const std::vector<uint32_t> on = payload(*records.registers_learning_on);
  const std::vector<uint32_t> off = payload(*records.registers_learning_off);
  // Each register payload must equal dense_layer_registers for the mapped FNP with learning on or
  // off, so the learning records reuse the plain register builder.
  EXPECT_EQ(on, v1::dense_layer_registers(device, *f.fc, true, nullptr, false, false).at(kFnp));
  EXPECT_EQ(off, v1::dense_layer_registers(device, *f.fc, false, nullptr, false, false).at(kFnp));
  ASSERT_EQ(on.size(), 50u);
  for (size_t w = 0; w < 50; ++w) {
    if (w < 36 || w > 38) EXPECT_EQ(on[w], off[w]) << w;
  }
  // Only word 36 is required to differ; words 37 and 38 may coincide.
  EXPECT_NE(on[36], off[36]);

  // Rows of 4 + 4 words; classes of two neurons each.
  const std::vector<uint32_t> ram = payload(*records.weights);
  // 48 words are 6 neurons x 8 words: four row words and then four input words for 100 inputs. The
  // top 12 bits of word 1 hold the class, so neurons pair up as n / 2 + 1 (0 and 1 in class 1, 4
  // and 5 in class 3). The low half of word 2 holds num_weights.
  ASSERT_EQ(ram.size(), 48u);
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(ram[n * 8 + 1] >> 20, n / 2 + 1) << n;
    EXPECT_EQ(ram[n * 8 + 2] & 0xFFFF, 5u) << n;  // num_weights
  }
  // The threshold 0x12345 is split: its bits 16-19 (1) go into the top of word 2 beside
  // num_weights 5, and its bits 0-15 (0x2345) go into the top of word 3 beside thswap 7.
  EXPECT_EQ(ram[2], 0x00010005u);  // learning threshold bits 16-19
  EXPECT_EQ(ram[3], 0x23450007u);  // its bits 0-15, then thswap
  EXPECT_EQ(records.fnp_sram_words, 48u);
  // On an FNP3 the weights go into tracks and fnp2_filters_track stays null. Fnp2AndOneClass shows
  // the reverse for an FNP2.
  EXPECT_EQ(records.weights->fnp2_filters_track, nullptr);
}

// On an FNP2 the 4 x 8 = 32 words go into fnp2_filters_track and tracks stays empty. With a single
// class, every neuron's class field is 0.
TEST(V1LearningProgram, Fnp2AndOneClass) {
  LearningLayer f(100, 4, 1, hw::Type::FNP2);
  const program::LearnRecordsPtr records = f.record();
  EXPECT_TRUE(records.weights->tracks.empty());
  ASSERT_NE(records.weights->fnp2_filters_track, nullptr);
  const std::vector<uint32_t>& ram = records.weights->fnp2_filters_track->words;
  ASSERT_EQ(ram.size(), 32u);
  for (uint32_t n = 0; n < 4; ++n) {
    EXPECT_EQ(ram[n * 8 + 1] >> 20, 0u) << n;  // no class with one class
  }
}

TEST(V1LearningProgram, Refusals) {
  // Three value refusals on a 64-input, 2-neuron layer. A negative learning threshold throws
  // FnpError. 0x80000 (524288) needs more than 20 signed bits. thswap 0x10000 is past its 16-bit
  // field.
  LearningLayer negative(64, 2, 0);
  negative.set("threshold_learning", 1, -1);
  expect_error<v1::FnpError>([&] { negative.record(); },
                             "Backend hardware(FullyConnected): Negative value for threshold_learning not supported.");
  LearningLayer wide(64, 2, 0);
  wide.set("threshold_learning", 0, 0x80000);
  expect_error<std::runtime_error>([&] { wide.record(); }, "524288 cannot fit in a 20 bits signed integer.");
  LearningLayer swap(64, 2, 0);
  swap.set("thswap", 0, 0x10000);
  expect_error<std::runtime_error>([&] { swap.record(); },
                                   "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");

  // A layer never compiled for learning is refused with invalid_argument. Once its mapping is
  // cleared, the same call throws out_of_range, which is checked by type only.
  v1test::OneLayer plain(LayerType::FullyConnected,
                         {{"units", 2}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, 1, 1, 8, 1);
  map_layer(plain.layer(), {hw::Component(hw::Type::FNP3, kFnp)});
  const testing::FakeDevice device = v1test::v1_device();
  expect_error<std::invalid_argument>([&] { v1::record_program_learning_dense_layer(device, plain.layer(), false); },
                                      "Layer 'layer' is not compiled for learning.");
  map_layer(plain.layer(), {});
  EXPECT_THROW(v1::record_program_learning_dense_layer(device, plain.layer(), false), std::out_of_range);
}

// A learning memory of 40 inputs and 2 neurons (rows of 6 words) where the
// device learned input 39 of neuron 1 and neuron 0's thresholds.
std::vector<uint32_t> learned_memory() {
  // For 40 inputs a row is 4 words plus 2 input words, so 2 neurons take 12 words. Bit 7 of word 5
  // is input 39, so word 4 holds inputs 0-31. Words 2 and 3 are neuron 0's thresholds: top nibble
  // 0xA and low 0x2345 read back as 0xA2345, and thswap is 7.
  std::vector<uint32_t> mem(12, 0);
  mem[11] = 1u << 7;  // row 1, word 5: input 39
  mem[2] = 0x000A0000 | 10;
  mem[3] = 0x23450007;
  return mem;
}

void expect_learned(const Variables& variables) {
  const auto weights = variables.get("weights");
  const auto& s = weights->strides();
  // Every weight of the 2 x 40 matrix is read through the strides, so the check holds for any
  // layout; only neuron 1, input 39 is 1. Neuron 1's thswap is 0 because its row has no set bits
  // other than that input.
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t i = 0; i < 40; ++i) {
      EXPECT_EQ(weights->data<int8_t>()[n * s[0] + i * s[1]], (n == 1 && i == 39) ? 1 : 0) << n << " " << i;
    }
  }
  EXPECT_EQ(variables.get("threshold_learning")->data<int32_t>()[0], 0xA2345);
  EXPECT_EQ(variables.get("thswap")->data<int32_t>()[0], 7);
  EXPECT_EQ(variables.get("thswap")->data<int32_t>()[1], 0);
}

TEST(V1LearnedWeights, ReadBack) {
  LearningLayer f(40, 2, 0, hw::Type::FNP2);
  auto& variables = dynamic_cast<VariablesImpl&>(f.fc->variables());
  // The same memory is parsed twice: bare as an FNP2 image, then with two arbitrary header words
  // in front when on_fnp3 is true. The second pass writes over the values from the first.
  for (bool on_fnp3 : {false, true}) {
    std::vector<uint32_t> memory = learned_memory();
    if (on_fnp3) memory.insert(memory.begin(), {0xDEAD, 0xBEEF});  // the block header
    v1::update_learn_vars(&variables, memory, on_fnp3);
    expect_learned(variables);
  }
  // An image one word short of 12 (11 words, or 13 with the header) is refused.
  EXPECT_THROW(v1::update_learn_vars(&variables, std::vector<uint32_t>(11, 0), false), std::invalid_argument);
  EXPECT_THROW(v1::update_learn_vars(&variables, std::vector<uint32_t>(13, 0), true), std::invalid_argument);
}

// The learning memory comes from the board's FNP, through the device's
// configuration read, header and all.
TEST(V1LearnedWeights, ReadFromTheDevice) {
  using device_test::Block;
  // The plan is one register pass plus a learning plan. Its on and off blocks differ in one word
  // at offset 8, and its weights track is 12 zero words at FnpMemory offset 0. After programming
  // and toggle_learn(true), the memory placed on the board is what fnp_update_learn_vars reads
  // back.
  LearningLayer f(40, 2, 0);
  device_test::DeviceFixture board;
  device_test::LoaderPlan plan;
  plan.passes = {{device_test::RecordPlan{{Block{kFnp, dma::Target::NpRegisters, 0, {1}}}}}};
  device_test::LearningPlan learning;
  learning.np = kFnp;
  learning.on = Block{kFnp, dma::Target::NpRegisters, 8, {1}};
  learning.off = Block{kFnp, dma::Target::NpRegisters, 8, {0}};
  learning.weights.tracks = {Block{kFnp, dma::Target::FnpMemory, 0, std::vector<uint32_t>(12, 0)}};
  plan.learning = learning;
  const auto program = device_test::build_loader_program(plan);
  board.device->program(program.data(), program.size());
  board.device->toggle_learn(true);
  board.board.set_np_memory(kFnp, dma::Target::FnpMemory, 0, learned_memory());

  auto& variables = dynamic_cast<VariablesImpl&>(f.fc->variables());
  v1::fnp_update_learn_vars(board.device.get(), &variables, true);
  expect_learned(variables);
}

TEST(V1LearnedWeights, RoundTripThroughTheLearningProgram) {
  // 70 inputs, 3 neurons and 3 classes on an FNP2. 0x7FFFF is the largest 20-bit signed threshold
  // and 0xFFFF fills the 16-bit thswap, so both field edges are covered.
  LearningLayer f(70, 3, 3, hw::Type::FNP2);
  f.set("threshold_learning", 2, 0x7FFFF);
  f.set("thswap", 1, 0xFFFF);
  const std::vector<uint32_t> ram = f.record().weights->fnp2_filters_track->words;
  const auto before_weights = f.fc->variables().get("weights");
  auto& variables = dynamic_cast<VariablesImpl&>(f.fc->variables());
  // A separate Dense copy keeps the original weights to compare with after they are zeroed.
  const auto weights_copy = Dense::copy(before_weights->buffer()->data(), before_weights->buffer()->size(),
                                        before_weights->type(), before_weights->dimensions(),
                                        before_weights->layout());
  edit_variable(*f.fc, "weights", [](Dense& w) { std::fill_n(w.data<int8_t>(), w.size(), 0); });
  edit_variable(*f.fc, "thswap", [](Dense& t) { std::fill_n(t.data<int32_t>(), t.size(), 0); });
  // Parsing the image recorded before zeroing must restore the weights, threshold and thswap
  // exactly. Recording again shows that record and update_learn_vars invert each other for this
  // layer.
  v1::update_learn_vars(&variables, ram, false);
  EXPECT_TRUE(*variables.get("weights") == *weights_copy);
  EXPECT_EQ(variables.get("threshold_learning")->data<int32_t>()[2], 0x7FFFF);
  EXPECT_EQ(variables.get("thswap")->data<int32_t>()[1], 0xFFFF);
  // Recording again reproduces the image the device held.
  EXPECT_EQ(f.record().weights->fnp2_filters_track->words, ram);
}

}  // namespace
}  // namespace lumeq
