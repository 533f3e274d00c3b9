// Models of every generation mapped on a simulated board as a user would
// (the board's device, then map), loaded in one pass and in several, and run
// through the board's input and output path. What the board received is
// compared with the program read by the independent decoder, so a block
// lost, shifted or sent to the wrong NP shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "common/expect_error.h"
#include "common/program_decoder.h"
#include "common/seeded_variables.h"
#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "device/program_memory.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
#include "model/model.h"
#include "program/dma_config_ops.h"
#include "program/program_info.h"
#include "v1/v1_fixtures.h"
#include "wisp/chain.h"

namespace lumeq {
namespace {

using Delivery = SimulatedBoard::Delivery;

// A board and its device as populate_devices makes it.
struct OnBoard {
  explicit OnBoard(HwVersion version) : board(device_test::DeviceFixture::options(version)) {
    device = populate_devices({&board}).at(0);
    hw = device->hardware();
  }
  ~OnBoard() {
    for (const std::string& fault : board.faults()) ADD_FAILURE() << "board fault: " << fault;
  }

  SimulatedBoard board;
  std::shared_ptr<Device> device;
  HardwareDevice* hw;
};

// A block as the board should see it: its pass within a replayed ring (-1
// for a single-pass program).
struct Expected {
  int pass;
  const decoded::Block* block;
};

void append_track(const decoded::Track& track, int pass, std::vector<Expected>* out) {
  for (const decoded::Block& block : track.blocks) out->push_back({pass, &block});
}

void append_record(const decoded::Record& record, int pass, std::vector<Expected>* out) {
  for (const decoded::Track& track : record.tracks) append_track(track, pass, out);
}

// Every block the configuration engine carries for a load, in order: the
// records of each pass, then, with the last pass, the learning layer
// switched off and its weights.
std::vector<Expected> expected_blocks(const decoded::Program& program) {
  const bool multi = program.passes.size() > 1;
  std::vector<Expected> out;
  for (size_t p = 0; p < program.passes.size(); ++p) {
    const int pass = multi ? static_cast<int>(p) : -1;
    for (const decoded::Record& record : program.passes[p].records) append_record(record, pass, &out);
    if (p + 1 == program.passes.size() && program.learning) {
      append_track(program.learning->registers_off, pass, &out);
      append_record(program.learning->weights, pass, &out);
    }
  }
  return out;
}

bool same(const Delivery& d, const Expected& e) {
  return d.pass == e.pass && d.header == e.block->header[0] && d.address == e.block->address &&
         d.words == e.block->payload;
}

std::string describe(const Expected& e) {
  return "block for column " + std::to_string(e.block->column) + " row " + std::to_string(e.block->row) + " NP " +
         std::to_string(e.block->np_id) + " code " + std::to_string(e.block->code) + " at " +
         std::to_string(e.block->address) + " (" + std::to_string(e.block->payload.size()) + " words, pass " +
         std::to_string(e.pass) + ")";
}

// The expected blocks arrive in order, `times` over; other deliveries (the
// skip-connection channels the runtime programs itself) may come between.
void expect_delivered(const std::vector<Delivery>& deliveries, const std::vector<Expected>& expected,
                      size_t times = 1) {
  size_t at = 0;
  for (const Delivery& d : deliveries) {
    if (at < expected.size() * times && same(d, expected[at % expected.size()])) ++at;
  }
  if (at < expected.size() * times) {
    ADD_FAILURE() << "never delivered: " << describe(expected[at % expected.size()]) << ", round "
                  << at / expected.size() << " of " << times;
  }
}

// The skip-DMA channel registers the runtime writes itself, by offset in
// the channel's 256 registers: store channels first, then load channels.
struct ChannelRegister {
  bool store;
  uint16_t offset;
};
constexpr ChannelRegister kRuntimeRegisters[] = {{true, 0x23}, {true, 0x1E}, {true, 0x20}, {true, 0x28},
                                                 {true, 0x26}, {false, 0x03}, {false, 0x02}};

hw::Ident skip_np(const decoded::SkipDmaChannel& c) {
  return hw::Ident(c.column, c.row, c.id);
}

uint32_t skip_header(const hw::Ident& np) {
  uint32_t header[2];
  dma::format_config_header(header, np, dma::Target::SkipDmaRegisters, 0, 0, false);
  return header[0];
}

uint32_t channel_register(const decoded::SkipDmaChannel& c, uint16_t offset) {
  return c.channel * 256u + offset;
}

// Words (header word 0, address) of the channel registers the runtime
// writes after the program's own blocks.
std::set<std::pair<uint32_t, uint32_t>> runtime_skip_words(const decoded::Program& program) {
  std::set<std::pair<uint32_t, uint32_t>> words;
  for (const decoded::Pass& pass : program.passes) {
    for (const ChannelRegister& r : kRuntimeRegisters) {
      for (const decoded::SkipDmaChannel& c : r.store ? pass.stores : pass.loads) {
        words.insert({skip_header(skip_np(c)), channel_register(c, r.offset)});
      }
    }
  }
  return words;
}

// Each NP memory word holds what the last block to reach it carried.
// Skip-DMA channel registers the runtime writes itself are left out.
void expect_np_memories(const SimulatedBoard& board, const decoded::Program& program,
                        const std::vector<Expected>& expected) {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> last;
  for (const Expected& e : expected) {
    for (size_t i = 0; i < e.block->payload.size(); ++i) last[{e.block->header[0], e.block->address + i}] = e.block->payload[i];
  }
  for (const auto& word : runtime_skip_words(program)) last.erase(word);
  size_t wrong = 0;
  for (const auto& word : last) {
    if (board.np_word(word.first.first, word.first.second) != word.second && wrong++ == 0) {
      ADD_FAILURE() << "NP memory " << std::hex << word.first.first << " at " << word.first.second << " holds "
                    << board.np_word(word.first.first, word.first.second) << ", not " << word.second;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(last.size(), 0u);
}

// The NP register images, read back through the runtime's configuration
// reads, hold the program's last register block of each NP.
void expect_register_reads(HardwareDevice* hw, const std::vector<Expected>& expected) {
  std::map<std::tuple<uint8_t, uint8_t, int>, std::vector<uint32_t>> images;
  for (const Expected& e : expected) {
    const decoded::Block& b = *e.block;
    if (b.code != decoded::kCodeRegisters || b.np_id < 0 || b.input_block || b.column == 0) continue;
    std::vector<uint32_t>& image = images[{b.column, b.row, b.np_id}];
    if (image.size() < b.address + b.payload.size()) image.resize(b.address + b.payload.size());
    std::copy(b.payload.begin(), b.payload.end(), image.begin() + b.address);
  }
  ASSERT_FALSE(images.empty());
  for (const auto& image : images) {
    const hw::Ident np(std::get<0>(image.first), std::get<1>(image.first), static_cast<uint8_t>(std::get<2>(image.first)));
    std::vector<uint32_t> read(image.second.size());
    hw->read_np_registers(read.data(), np, static_cast<uint32_t>(read.size()));
    EXPECT_EQ(read, image.second) << "NP " << int(np.col) << "," << int(np.row) << "," << int(np.id);
  }
}

// What the board writes for a job, and how the result shows it: a value
// taken from the job's first input byte.
uint32_t marker(uint8_t first) {
  return 1u + first;
}

// Answers every input with an output slot that carries marker(first byte),
// in the form of the program's output; `also` plays the rest of the job.
void answer_with_markers(SimulatedBoard* board, const ProgramInfo& info,
                         std::function<void(BoardModel&)> also = nullptr) {
  const uint32_t slot_words = (output_memory_required(info) - 32) / 4;
  const fb::IoType kind = info.outputs_type();
  board->on_input_descriptor([slot_words, kind, also](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
    if (also) also(b);
    const uint32_t input = desc[1], output = hrc ? desc[7] : desc[3];
    const uint32_t value = marker(static_cast<uint8_t>(b.peek(input) & 0xFFu));
    if (kind == fb::IoType_Dense) {
      b.poke(output, slot_words);
      for (uint32_t w = 0; w < slot_words; ++w) b.poke(output + 32 + 4 * w, value * 0x01010101u);
    } else {
      // One event at the first position, its value in the activation field.
      b.poke(output, 2);
      b.poke(output + 32, 0);
      b.poke(output + 36, kind == fb::IoType_FnpEvents ? value : value << 16);
    }
  });
}

uint32_t marker_of(const Tensor& output, fb::IoType kind) {
  if (kind == fb::IoType_Dense) return static_cast<uint8_t>(output.buffer()->data()[0]);
  const auto* words = reinterpret_cast<const uint32_t*>(output.buffer()->data());
  return kind == fb::IoType_FnpEvents ? words[1] : words[1] >> 16;
}

HardwareDevice::Inputs inputs_of(const Shape& shape, size_t count) {
  HardwareDevice::Inputs inputs;
  for (size_t i = 0; i < count; ++i) {
    auto x = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
    std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), static_cast<uint8_t>(i % 16));
    inputs.push_back(std::move(x));
  }
  return inputs;
}

// Loads the model's only program, compares the board with it, then runs
// `count` inputs, each result in its input's place.
void load_and_run(OnBoard* f, Model& model, size_t passes, size_t count, bool np_registers = true) {
  const auto& sequences = model.sequences();
  ASSERT_EQ(sequences.size(), 1u);
  const ByteView program = sequences[0]->program();
  const decoded::Program decoded = decoded::decode_program(program.data, program.size);
  ASSERT_EQ(decoded.passes.size(), passes);
  const std::vector<Expected> expected = expected_blocks(decoded);

  f->board.clear_deliveries();
  const ProgramInfo info = f->hw->program(program.data, program.size);
  expect_delivered(f->board.deliveries(), expected);
  expect_np_memories(f->board, decoded, expected);
  if (passes == 1 && np_registers) expect_register_reads(f->hw, expected);
  if (passes > 1) {
    // A multi-pass ring belongs to the replay: a read queued on it would
    // take a program descriptor's place. The replays below show it intact.
    uint32_t word = 0;
    test::expect_error<std::runtime_error>(
        [&] { f->hw->read_np_registers(&word, hw::Ident(1, 2, 0), 1); },
        "NP registers cannot be read while a program of several passes is loaded");
  }

  answer_with_markers(&f->board, info);
  f->board.clear_deliveries();
  const size_t batch = f->hw->set_batch_size(count, true);
  EXPECT_EQ(batch, passes == 1 ? std::min<size_t>(count, 16) : 1u);
  const auto outputs = f->hw->forward(inputs_of(model.input_shape(), count));
  ASSERT_EQ(outputs.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(marker_of(*outputs[i], info.outputs_type()), marker(i % 16)) << i;
  // Every input replays the whole ring, pass by pass.
  if (passes > 1) expect_delivered(f->board.deliveries(), expected, count);
}

using Build = std::function<void(testing::Graph*)>;

testing::Params v1_conv(int act_bits) {
  return {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 16}, {"stride_x", 1},
          {"stride_y", 1}, {"weights_bits", 1}, {"pooling_width", -1}, {"pooling_height", -1}, {"pool_type", 0},
          {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1}, {"act_bits", act_bits}};
}

testing::Params v1_dense() {
  return {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
}

// Convolutions then a fully connected layer; more convolutions than the
// board has NPs take several passes.
Build v1_chain(int convolutions) {
  return [convolutions](testing::Graph* g) {
    g->add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
    for (int i = 0; i < convolutions; ++i) g->add(LayerType::Convolutional, v1_conv(1), "conv" + std::to_string(i));
    g->add(LayerType::FullyConnected, v1_dense(), "fc");
  };
}

Build v2_chain(int convolutions) {
  return [convolutions](testing::Graph* g) {
    g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    for (int i = 0; i < convolutions; ++i) g->add(LayerType::Conv2D, testing::conv_params(8), "C" + std::to_string(i));
    g->add(LayerType::Dense1D, testing::dense_params(10), "F");
  };
}

TEST(BoardPrograms, MappedModelsLoadAndRunInOneAndSeveralPasses) {
  struct Case {
    const char* name;
    HwVersion version;
    Build build;
    size_t passes;
    bool seeded;  // random variables where the layers take any value
  };
  const Case cases[] = {
      {"v1 one pass", KX400_v1, v1_chain(1), 1, false},
      {"v1 two passes", KX400_v1, v1_chain(14), 2, false},
      {"v2 one pass", Proto_v2, v2_chain(1), 1, true},
      {"v2 two passes", Proto_v2, v2_chain(16), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnBoard f(c.version);
    testing::Graph g;
    c.build(&g);
    if (c.seeded) testing::seed_variables(g.model(), 7);
    g.model().map(f.device, true, nullptr);
    // A batch larger than the pipeline of 16 jobs.
    load_and_run(&f, g.model(), c.passes, 20);
  }
}

TEST(BoardPrograms, SmallEditionProgramLoadsAndRuns) {
  OnBoard f(Wisp_FPGA);
  testing::Chain chain;
  chain.input(8, 16, 64);
  chain.recurrent("r0", {}, "in");
  chain.set<int8_t>("r0", "in_proj", {3, -2, 5, 7});
  chain.model().map(f.device, true);
  // Its one processor has no NP register image to read back.
  load_and_run(&f, chain.model(), 1, 18, false);
}

// The learning NP's weights change while the board runs labelled inputs;
// the learning memory read afterwards holds what the NP learned, behind the
// header of its block, in one pass (a configuration read) and in several
// (the extra descriptor's copy after the last pass).
TEST(BoardPrograms, LearningMemoryHoldsWhatTheBoardLearned) {
  for (const int convolutions : {1, 14}) {
    SCOPED_TRACE(convolutions);
    OnBoard f(KX400_v1);
    testing::Graph g;
    v1_chain(convolutions)(&g);
    g.model().compile(*v1test::unsupervised_learning());
    g.model().map(f.device, true, nullptr);
    const ByteView program = g.model().sequences().at(0)->program();
    const decoded::Program decoded = decoded::decode_program(program.data, program.size);
    ASSERT_TRUE(decoded.learning.has_value());
    const decoded::Learning& learning = *decoded.learning;
    const decoded::Block& weights = learning.weights.tracks.at(0).blocks.at(0);
    const ProgramInfo info = f.hw->program(program.data, program.size);
    const bool multi = decoded.passes.size() > 1;
    EXPECT_EQ(multi, convolutions > 1);

    std::vector<uint32_t> learned(weights.payload.size());
    for (size_t i = 0; i < learned.size(); ++i) learned[i] = 0xA5000000u + static_cast<uint32_t>(i);
    const hw::Ident np(learning.position.column, learning.position.row, learning.position.id);
    answer_with_markers(&f.board, info, [&](BoardModel& b) {
      b.set_np_memory(np, dma::Target::FnpMemory, weights.address, learned);
    });
    f.hw->set_batch_size(3, true);
    f.board.clear_deliveries();
    f.hw->toggle_learn(true);
    ASSERT_EQ(f.hw->fit(inputs_of(g.model().input_shape(), 3), {1}).size(), 3u);
    // The learning layer was switched on before the inputs ran.
    std::vector<Expected> on;
    append_track(learning.registers_on, multi ? static_cast<int>(decoded.passes.size() - 1) : -1, &on);
    expect_delivered(f.board.deliveries(), on);

    std::vector<uint32_t> memory(f.hw->learn_mem_size());
    ASSERT_EQ(memory.size(), 2 + learned.size());
    f.hw->learn_mem(memory.data());
    EXPECT_EQ(memory[0], weights.header[0]);
    EXPECT_EQ(memory[1], weights.header[1]);
    EXPECT_TRUE(std::equal(learned.begin(), learned.end(), memory.begin() + 2));
  }
}

// A learning image written while a program of several passes is loaded
// reaches the learning NP with the next replay of the ring, and the ring
// itself stays as loaded.
TEST(BoardPrograms, LearningImageOfASeveralPassProgramReachesTheNp) {
  OnBoard f(KX400_v1);
  testing::Graph g;
  v1_chain(14)(&g);
  g.model().compile(*v1test::unsupervised_learning());
  g.model().map(f.device, true, nullptr);
  const ByteView program = g.model().sequences().at(0)->program();
  const decoded::Program decoded = decoded::decode_program(program.data, program.size);
  ASSERT_EQ(decoded.passes.size(), 2u);
  const decoded::Block& weights = decoded.learning->weights.tracks.at(0).blocks.at(0);
  const ProgramInfo info = f.hw->program(program.data, program.size);

  std::vector<uint32_t> image(weights.header, weights.header + 2);
  for (size_t i = 0; i < weights.payload.size(); ++i) image.push_back(0x3C000000u + static_cast<uint32_t>(i));
  ASSERT_EQ(image.size(), f.hw->learn_mem_size());
  f.hw->update_learn_mem(image.data());

  answer_with_markers(&f.board, info);
  f.hw->set_batch_size(1, true);
  f.board.clear_deliveries();
  ASSERT_EQ(f.hw->forward(inputs_of(g.model().input_shape(), 1)).size(), 1u);
  // The whole program replays unchanged, then the new weights.
  decoded::Block updated = weights;
  updated.payload.assign(image.begin() + 2, image.end());
  std::vector<Expected> expected = expected_blocks(decoded);
  expected.pop_back();
  expected.push_back({1, &updated});
  expect_delivered(f.board.deliveries(), expected);
}

// Residual blocks in a row: the output of block i's first convolution goes
// out through a skip-DMA store channel and comes back through a load channel
// for the Add that the next convolution carries out. `before` convolutions
// ahead of them push the blocks into a later pass.
Build v2_skips(int before, int blocks) {
  return [before, blocks](testing::Graph* g) {
    g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    for (int i = 0; i < before; ++i) g->add(LayerType::Conv2D, testing::conv_params(8), "B" + std::to_string(i));
    g->add(LayerType::Conv2D, testing::conv_params(8), "S");
    std::string last = "S";
    for (int i = 0; i < blocks; ++i) {
      const std::string n = std::to_string(i);
      g->add(LayerType::Conv2D, testing::conv_params(8), "C" + n);
      g->add(LayerType::Add, testing::add_params(), "A" + n, {"C" + n, last});
      last = "M" + n;
      g->add(LayerType::Conv2D, testing::conv_params(8), last);
    }
  };
}

// One skip-DMA register write: the NP, channel x 256 + register, value.
// The pass is that of the replayed ring (-1 outside a multi-pass replay).
struct SkipWrite {
  hw::Ident np;
  uint32_t address;
  uint32_t value;
  int pass;
};

bool operator==(const SkipWrite& a, const SkipWrite& b) {
  return a.np == b.np && a.address == b.address && a.value == b.value && a.pass == b.pass;
}

std::ostream& operator<<(std::ostream& out, const SkipWrite& w) {
  return out << "NP " << int(w.np.col) << "," << int(w.np.row) << "," << int(w.np.id) << " register 0x" << std::hex
             << w.address << " := 0x" << w.value << std::dec << " (pass " << w.pass << ")";
}

// The writes that reached the skip-DMA NPs `nps`, in order, apart from the
// program's own blocks.
std::vector<SkipWrite> runtime_skip_writes(const std::vector<Delivery>& deliveries, const std::vector<hw::Ident>& nps,
                                           const std::vector<Expected>& program_blocks) {
  std::vector<SkipWrite> out;
  for (const Delivery& d : deliveries) {
    const auto np = std::find_if(nps.begin(), nps.end(), [&](const hw::Ident& n) { return skip_header(n) == d.header; });
    if (np == nps.end() || std::any_of(program_blocks.begin(), program_blocks.end(), [&](const Expected& e) {
          return same({d.header, d.address, d.words, e.pass}, e);
        })) {
      continue;
    }
    for (size_t i = 0; i < d.words.size(); ++i) {
      out.push_back({*np, static_cast<uint32_t>(d.address + i), d.words[i], d.pass});
    }
  }
  return out;
}

// The last value the program's blocks gave a word (0 if none).
uint32_t programmed(const std::vector<Expected>& blocks, uint32_t header, uint32_t address) {
  uint32_t value = 0;
  for (const Expected& e : blocks) {
    const decoded::Block& b = *e.block;
    if (b.header[0] == header && address >= b.address && address < b.address + b.payload.size()) {
      value = b.payload[address - b.address];
    }
  }
  return value;
}

// Checks the channels as the runtime set them up for `batch`, pipelined for
// a program of one pass: a channel gets min(batch + 1, cont + 3) slots (a
// temporal one its own cont), an unpipelined one 2 and no continuation
// register, which is otherwise changed only in its field (store bits 0-11,
// load bits 16-23 := slots - 1). Every store channel of a pass comes before
// its loads; a load walks the ring of the store with its skip id.
void expect_skip_channels(const SimulatedBoard& board, const decoded::Program& program, size_t batch,
                          const std::vector<Delivery>& deliveries) {
  const bool pipeline = program.passes.size() == 1;
  const std::vector<Expected> blocks = expected_blocks(program);
  const auto slots = [&](const decoded::SkipDmaChannel& c) -> uint32_t {
    if (c.tnp_b) return c.cont_size;
    return pipeline ? static_cast<uint32_t>(std::min<size_t>(batch + 1, c.cont_size + 3u)) : 2u;
  };
  const auto reg = [&](const decoded::SkipDmaChannel& c, uint16_t offset) {
    return board.np_memory(skip_np(c), dma::Target::SkipDmaRegisters, static_cast<uint16_t>(channel_register(c, offset)),
                           1)[0];
  };
  std::vector<hw::Ident> nps;
  std::map<uint8_t, uint32_t> rings;
  std::vector<SkipWrite> expected;
  for (size_t p = 0; p < program.passes.size(); ++p) {
    const int pass = pipeline ? -1 : static_cast<int>(p);
    const auto write = [&](const decoded::SkipDmaChannel& c, uint16_t offset, uint32_t value) {
      expected.push_back({skip_np(c), channel_register(c, offset), value, pass});
    };
    const auto cont_size = [&](const decoded::SkipDmaChannel& c, bool store) {
      if (!pipeline) return;
      const uint32_t before = programmed(blocks, skip_header(skip_np(c)), channel_register(c, store ? 0x23 : 0x03));
      write(c, store ? 0x23 : 0x03,
            store ? (before & ~0xFFFu) | slots(c) : (before & ~0xFF0000u) | (slots(c) - 1) << 16);
    };
    for (const decoded::SkipDmaChannel& c : program.passes[p].stores) {
      nps.push_back(skip_np(c));
      const uint32_t ring = reg(c, 0x1E), buffer = reg(c, 0x20);
      // A 16-aligned ring of 64-byte descriptors and 4-aligned slots of a
      // 32-byte header and the payload, inside the scratch memory and apart.
      const uint64_t ring_end = ring + 64ull * slots(c), buffer_end = buffer + (4ull * c.buffer_words + 32) * slots(c);
      EXPECT_EQ(ring % 16, 0u);
      EXPECT_EQ(buffer % 4, 0u);
      EXPECT_GE(std::min(ring, buffer), board.scratch_memory());
      EXPECT_LE(std::max(ring_end, buffer_end), uint64_t{board.scratch_memory()} + board.scratch_size());
      EXPECT_TRUE(ring_end <= buffer || buffer_end <= ring) << std::hex << ring << " " << buffer;
      rings[c.skip_id] = ring;
      cont_size(c, true);
      write(c, 0x1E, ring);
      write(c, 0x20, buffer);
      write(c, 0x28, 4);
      write(c, 0x26, 0x80000000u | c.buffer_words);
    }
    for (const decoded::SkipDmaChannel& c : program.passes[p].loads) {
      nps.push_back(skip_np(c));
      cont_size(c, false);
      write(c, 0x02, rings.at(c.skip_id));
    }
  }
  EXPECT_EQ(runtime_skip_writes(deliveries, nps, blocks), expected);
}

TEST(BoardPrograms, SkipConnectionChannelsAreSetUpInOneAndSeveralPasses) {
  struct Case {
    const char* name;
    int before;
    int blocks;
    size_t passes;
  };
  // The board's skip DMA has two channels.
  const Case cases[] = {
      {"one pass", 0, 1, 1},
      {"one pass, a connection on each channel", 0, 2, 1},
      {"stored in one pass, loaded in the next", 10, 1, 2},
      {"both in the second pass", 14, 1, 2},
      {"two connections, one loaded in the next pass", 8, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnBoard f(Proto_v2);
    testing::Graph g;
    v2_skips(c.before, c.blocks)(&g);
    testing::seed_variables(g.model(), 11);
    // Each merge adds its inputs at a shift the hardware holds.
    std::mt19937 random(5);
    for (int i = 0; i < c.blocks; ++i) {
      Variables& add = g["A" + std::to_string(i)]->variables();
      add.set("output_shift", testing::seeded_like(*add.get("output_shift"), -4, 3, &random));
    }
    g.model().map(f.device, true, nullptr);
    const ByteView program = g.model().sequences().at(0)->program();
    const decoded::Program decoded = decoded::decode_program(program.data, program.size);
    ASSERT_EQ(decoded.passes.size(), c.passes);
    size_t stores = 0, loads = 0;
    for (const decoded::Pass& pass : decoded.passes) {
      stores += pass.stores.size();
      loads += pass.loads.size();
    }
    ASSERT_EQ(stores, size_t(c.blocks));
    ASSERT_EQ(loads, size_t(c.blocks));
    // A convolution's 8 x 8 x 8 bytes of output: 8 x 8 x ceil(64 / 32) words.
    for (const decoded::Pass& pass : decoded.passes) {
      for (const decoded::SkipDmaChannel& store : pass.stores) EXPECT_EQ(store.buffer_words, 128u);
    }

    load_and_run(&f, g.model(), c.passes, 20);
    if (c.passes == 1) {
      // Set up afresh with every batch size.
      for (const size_t batch : {4, 1, 16}) {
        SCOPED_TRACE(batch);
        f.board.clear_deliveries();
        ASSERT_EQ(f.hw->set_batch_size(batch, true), batch);
        expect_skip_channels(f.board, decoded, batch, f.board.deliveries());
      }
    } else {
      // Set up once with the program, and replayed, pass by pass, with
      // every input.
      f.board.clear_deliveries();
      ASSERT_EQ(f.hw->forward(inputs_of(g.model().input_shape(), 1)).size(), 1u);
      expect_skip_channels(f.board, decoded, 1, f.board.deliveries());
    }
  }
}

}  // namespace
}  // namespace lumeq
