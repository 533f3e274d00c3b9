/*
 * Drives program loading on a simulated board through the device from DeviceFixture. It then
 * checks board memory, top-level and DMA configuration registers, and the device's own
 * bookkeeping. build_loader_program turns a LoaderPlan of passes, records and register blocks into
 * a program. single_pass and three_passes give the two layouts, and fnp3_learning adds a learning
 * layer on kNpB. The tests cover single- and multi-pass loading, external data, refusal of bad
 * programs before the board is touched, and unprogram resets. They also cover learning toggles,
 * learning-memory reads and updates, and a load that runs out of scratch memory.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/dma_registers.h"
#include "device/loader_fixture.h"
#include "device/top_level_regs.h"

namespace lumeq {
namespace {

using device_test::Block;
using device_test::build_loader_program;
using device_test::DeviceFixture;
using device_test::LearningPlan;
using device_test::LoaderPlan;
using device_test::RecordPlan;
using test::expect_error;

const hw::Ident kNpA(1, 2, 0);
const hw::Ident kNpB(2, 1, 3);
const hw::Ident kFnp2(2, 2, 1);

// One pass of two records. kNpA gets three register words at offset 0 and two Weights0 words at
// offset 4, and kNpB gets one threshold word. Each track carries two header words before its data,
// so the three tracks are 5, 4 and 3 words long. epg lists two address/value writes into the EPG
// window.
LoaderPlan single_pass() {
  LoaderPlan plan;
  plan.passes = {{RecordPlan{{Block{kNpA, dma::Target::NpRegisters, 0, {11, 12, 13}},
                              Block{kNpA, dma::Target::Weights0, 4, {21, 22}}}},
                  RecordPlan{{Block{kNpB, dma::Target::Thresholds, 0, {31}}}}}};
  plan.epg = {{0x10, 0xAB}, {0x24, 0xCD}};
  return plan;
}

// A learning layer on an FNP3 at kNpB: its memory track and the two
// register blocks that switch learning.
LearningPlan fnp3_learning() {
  LearningPlan learning;
  learning.np = kNpB;
  learning.on = Block{kNpB, dma::Target::NpRegisters, 8, {0x1}};
  learning.off = Block{kNpB, dma::Target::NpRegisters, 8, {0x0}};
  // The learning track is four FnpMemory words of kNpB, six with its header, which is the size
  // learn_mem_size reports later.
  learning.weights.tracks = {Block{kNpB, dma::Target::FnpMemory, 0, {5, 6, 7, 8}}};
  return learning;
}

// Reads a register at offset inside the DMA configuration block of the top-level registers.
uint32_t config_reg(const DeviceFixture& f, uint32_t offset) {
  return f.board.peek(f.top(TOP_CONFIG_DMA) + offset);
}

TEST(ProgramLoading, SinglePassSendsEveryTrackAndKeepsNoCopy) {
  DeviceFixture f;
  const auto program = build_loader_program(single_pass());
  const ProgramInfo info = f.device->program(program.data(), program.size());
  EXPECT_TRUE(info.is_valid());
  // The device keeps the caller's pointer and size, so the program buffer must outlive the load.
  EXPECT_EQ(f.device->program().first, program.data());
  EXPECT_EQ(f.device->program().second, program.size());
  EXPECT_EQ(f.board.np_memory(kNpA, dma::Target::NpRegisters, 0, 3), (std::vector<uint32_t>{11, 12, 13}));
  EXPECT_EQ(f.board.np_memory(kNpA, dma::Target::Weights0, 4, 2), (std::vector<uint32_t>{21, 22}));
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::Thresholds, 0, 1), (std::vector<uint32_t>{31}));
  EXPECT_EQ(f.board.peek(f.top(TOP_EPG_WINDOW + 0x10)), 0xABu);
  EXPECT_EQ(f.board.peek(f.top(TOP_EPG_WINDOW + 0x24)), 0xCDu);
  // Dense input clears one bit of the mask; the event-input test expects a different bit cleared.
  EXPECT_EQ(f.board.peek(f.top(TOP_INPUT_MASK)), 0xFFFFFFDFu);
  EXPECT_EQ(f.board.peek(f.top(TOP_PROGRAM_LOADED)), 1u);
  EXPECT_EQ(f.board.peek(f.top(TOP_CONTROL)) & TOP_CONTROL_MULTI_PASS, 0u);
  EXPECT_EQ(config_reg(f, dma::DMA_MULTIPASS), 0u);
  EXPECT_EQ(config_reg(f, dma::DMA_PASS_MODE), 0u);
  // Only the two-slot configuration ring stays in device memory.
  EXPECT_EQ(f.device->memory().first, 64u);
  EXPECT_FALSE(f.device->learn_enabled());

  // A second load unprograms first and ends in the same state.
  f.device->program(program.data(), program.size());
  EXPECT_EQ(f.device->memory().first, 64u);

  f.device->unprogram();
  EXPECT_EQ(f.device->program().first, nullptr);
  EXPECT_EQ(f.device->program().second, 0u);
  EXPECT_EQ(f.device->memory().first, 0u);
  EXPECT_EQ(f.impl->config_engine().engine.descriptors_address, 0u);
  // The reset bits are pulses and read back as cleared after unprogram.
  EXPECT_EQ(f.board.peek(f.top(TOP_CONTROL)) & (TOP_CONTROL_NP_RESET | TOP_CONTROL_UNPROGRAM_RESET), 0u);
}

TEST(ProgramLoading, EventInputAndEmptyRegisterList) {
  DeviceFixture f;
  LoaderPlan plan = single_pass();
  plan.inputs_type = fb::IoType_CnpEvents;
  plan.epg.clear();
  const auto program = build_loader_program(plan);
  f.board.clear_accesses();
  f.device->program(program.data(), program.size());
  EXPECT_EQ(f.board.peek(f.top(TOP_INPUT_MASK)), 0xFFFFFFFEu);
  // With no EPG entries, the loader never touches the EPG window.
  EXPECT_EQ(f.board.accesses_between(f.top(TOP_EPG_WINDOW), f.top(TOP_EPG_WINDOW + 0x10000)), 0u);
}

TEST(ProgramLoading, Fnp2FiltersStayInDeviceMemoryUntilUnprogram) {
  DeviceFixture f;
  LoaderPlan plan = single_pass();
  // The second record (the kNpB thresholds) also carries three filter words for kFnp2.
  plan.passes[0][1].fnp2 = std::make_pair(kFnp2, std::vector<uint32_t>{0xF1, 0xF2, 0xF3});
  const auto program = build_loader_program(plan);
  f.device->program(program.data(), program.size());
  // The filters' device address is read from kFnp2's entry in the TOP_FNP2_ADDR table, one word
  // per id.
  const uint32_t filters = f.board.peek(f.top(TOP_FNP2_ADDR + 4 * kFnp2.id));
  ASSERT_NE(filters, 0u);
  EXPECT_EQ(f.board.peek(filters), 0xF1u);
  EXPECT_EQ(f.board.peek(filters + 8), 0xF3u);
  // The 64-byte ring plus 12 bytes of filters, three 4-byte words.
  EXPECT_EQ(f.device->memory().first, 64u + 12u);
  f.device->unprogram();
  EXPECT_EQ(f.device->memory().first, 0u);
}

TEST(ProgramLoading, RefusedProgramsLeaveTheLoadedOne) {
  DeviceFixture f;
  const auto loaded = build_loader_program(single_pass());
  f.device->program(loaded.data(), loaded.size());
  LoaderPlan other = single_pass();
  other.device = Wisp_FPGA;
  const auto foreign = build_loader_program(other);
  expect_error<std::runtime_error>([&] { f.device->program(foreign.data(), foreign.size()); },
                                   "Program device version and device version are not compatible");
  expect_error<std::runtime_error>([&] { f.device->program(nullptr, 10); }, "program should not be null");
  expect_error<std::runtime_error>([&] { f.device->program_external_data(nullptr, 10, 0); },
                                   "program_info_buffer should not be null");
  // The first 40 bytes hold only part of the info, which cannot be parsed.
  std::vector<uint8_t> corrupt(loaded.begin(), loaded.begin() + 40);
  expect_error<std::runtime_error>([&] { f.device->program(corrupt.data(), corrupt.size()); },
                                   "Unable to parse program info");
  // After all four refusals, the first program is still loaded, along with its ring.
  EXPECT_EQ(f.device->program().first, loaded.data());
  EXPECT_EQ(f.device->memory().first, 64u);
}

// Points a track span of the first pass's record at other bytes, in place.
void set_track_span(std::vector<uint8_t>* program, uint32_t record, uint32_t track, uint32_t offset,
                    uint32_t words) {
  // The overwrite works in place because TrackSpan is a fixed-size struct stored inline, so the
  // buffer's layout and offsets do not change.
  const auto* info = flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(program->data());
  const auto* span = info->passes()->Get(0)->records()->Get(record)->track_spans()->Get(track);
  *const_cast<fb::TrackSpan*>(span) = fb::TrackSpan(offset, words);
}

// Spans that repeat a track or start inside one would send it once per span
// (and a multi-pass load would fail half way, on a device copy it already
// holds): such a program is refused before the board sees any access, in
// both forms of loading, and the loaded program stays.
TEST(ProgramLoading, ProgramsWhoseSpansShareATrackAreRefusedBeforeAnyAccess) {
  // single_pass() lays its tracks out at bytes 4 (5 words), 24 (4) and 40 (3).
  struct Case {
    const char* what;
    uint32_t record, track, offset, words;
    std::string detail;
  };
  // Repeated: record 0's second track copies the first span, 5 words at byte 4. Overlapping:
  // record 1's track moves to byte 32, inside the 4-word span at 24 that covers bytes 24 to 39.
  const Case cases[] = {
      {"repeated", 0, 1, 4, 5, "two spans start at one byte (5 words at byte 4 and 5 words at byte 4)"},
      {"overlapping", 1, 0, 32, 3, "a span starts inside another (4 words at byte 24 and 3 words at byte 32)"},
  };
  DeviceFixture f;
  const auto loaded = build_loader_program(single_pass());
  f.device->program(loaded.data(), loaded.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = build_loader_program(single_pass());
    set_track_span(&program, c.record, c.track, c.offset, c.words);
    const std::string message = "Program track spans overlap or repeat: " + c.detail;
    // The info part's length is the size prefix plus its own 4 bytes.
    const uint32_t info_bytes = *reinterpret_cast<const uint32_t*>(program.data()) + 4;
    f.board.clear_accesses();
    expect_error<std::runtime_error>([&] { f.device->program(program.data(), program.size()); }, message);
    // The external form passes only the info and a device address nothing was written to, and is
    // refused just the same.
    expect_error<std::runtime_error>(
        [&] { f.device->program_external_data(program.data(), info_bytes, f.board.scratch_memory() + 0x80000); },
        message);
    // An empty access log shows both refusals came before any board access.
    EXPECT_TRUE(f.board.accesses().empty());
    EXPECT_EQ(f.device->program().first, loaded.data());
  }
}

TEST(ProgramLoading, ExternalDataIsSentFromItsDeviceAddress) {
  DeviceFixture f;
  const auto program = build_loader_program(single_pass());
  const uint32_t info_bytes = *reinterpret_cast<const uint32_t*>(program.data()) + 4;
  // The data part placed high in the scratch window, beyond what loading uses.
  const uint32_t data_address = f.board.scratch_memory() + 0x80000;
  // Copies everything after the info part, that is the data part, to the board.
  f.board.write(data_address, program.data() + info_bytes, program.size() - info_bytes);
  f.device->program_external_data(program.data(), info_bytes, data_address);
  EXPECT_EQ(f.board.np_memory(kNpA, dma::Target::Weights0, 4, 2), (std::vector<uint32_t>{21, 22}));
  // Only the ring is allocated; data already on the board is not counted in device memory.
  EXPECT_EQ(f.device->memory().first, 64u);
  f.device->unprogram();
  EXPECT_EQ(f.device->memory().first, 0u);
}

TEST(ProgramLoading, UnprogramWithoutProgramStillResets) {
  DeviceFixture f;
  // Two read-modify-write pulses of TOP_CONTROL; the device's first unload
  // also writes its multi-pass mode off, as the device cannot know what an
  // earlier user left on the board.
  for (const size_t expected : {5u, 4u}) {
    // A scratch allocation made without a program must still be released by unprogram.
    f.device->scratch_alloc(100);
    f.board.clear_accesses();
    f.device->unprogram();
    EXPECT_EQ(f.device->memory().first, 0u);
    size_t control_writes = 0;
    for (const auto& access : f.board.accesses()) {
      control_writes += access.kind == 'w' && access.address == f.top(TOP_CONTROL);
    }
    EXPECT_EQ(control_writes, expected);
  }
}

// The descriptor in ring slot `slot`.
std::vector<uint32_t> descriptor_at(const DeviceFixture& f, uint32_t slot) {
  const uint32_t base = f.impl->config_engine().engine.descriptors_address;
  std::vector<uint32_t> words(8);
  // Each ring slot is a 32-byte descriptor of eight words.
  for (uint32_t w = 0; w < 8; ++w) words[w] = f.board.peek(base + 32 * slot + 4 * w);
  return words;
}

LoaderPlan three_passes() {
  LoaderPlan plan;
  plan.descriptors_per_pass = 10;
  // Pass 0 has two blocks and passes 1 and 2 have one each, all well below the 10 descriptors a
  // pass gets.
  plan.passes = {{RecordPlan{{Block{kNpA, dma::Target::NpRegisters, 0, {1}}, Block{kNpA, dma::Target::Weights0, 0, {2}}}}},
                 {RecordPlan{{Block{kNpB, dma::Target::NpRegisters, 0, {3}}}}},
                 {RecordPlan{{Block{kNpA, dma::Target::NpRegisters, 0, {4}}}}}};
  return plan;
}

TEST(ProgramLoading, MultiPassQueuesEveryPassAndFillers) {
  DeviceFixture f;
  LoaderPlan plan = three_passes();
  plan.learning = fnp3_learning();
  const auto program = build_loader_program(plan);
  const ProgramInfo info = f.device->program(program.data(), program.size());
  // With learning, the info asks for one descriptor beyond those of the passes.
  ASSERT_EQ(info.number_of_extra_program_descriptors_required(), 1u);

  EXPECT_EQ(config_reg(f, dma::DMA_MULTIPASS), 1u);
  EXPECT_EQ(config_reg(f, dma::DMA_PASS_DESC), 10u);
  EXPECT_EQ(config_reg(f, dma::DMA_PASS_MODE), 0x60u);
  // The low byte equals 3 passes x 10, the ring slot that descriptor_at(f, 30) reads below as the
  // extra descriptor.
  EXPECT_EQ(config_reg(f, dma::DMA_EXTRA_DESC) & 0xFFu, 30u);
  EXPECT_EQ(config_reg(f, dma::DMA_MP_CFG), 2u);
  EXPECT_NE(f.board.peek(f.top(TOP_CONTROL)) & TOP_CONTROL_MULTI_PASS, 0u);

  // Per pass: its tracks as writes, then fillers up to 10 (the last pass
  // also holds the learning-off block and the learning record).
  // The first descriptor after a reset goes to slot 1, the 30th to slot 0.
  const uint32_t scratch = f.impl->multi_pass_memory().scratch_word;
  const size_t writes_per_pass[] = {2, 1, 3};
  for (size_t pass = 0; pass < 3; ++pass) {
    for (size_t d = 0; d < 10; ++d) {
      // Ring slot (pass*10 + d + 1) % 30: pass 0 starts at slot 1, and pass 2's last filler, 29 +
      // 1, wraps to slot 0.
      const auto desc = descriptor_at(f, (pass * 10 + d + 1) % 30);
      const bool write = d < writes_per_pass[pass];
      // Word 0 is 1 for a filler and 1<<28|1 for a write; fillers also point word 3 at the
      // multi-pass scratch word.
      EXPECT_EQ(desc[0], write ? (1u << 28 | 1u) : 1u) << pass << "/" << d;
      if (!write) EXPECT_EQ(desc[3], scratch);
    }
  }
  // Slot 22 = 2*10 + 1 + 1, the second write of the last pass, is the descriptor replayed for
  // learning.
  EXPECT_EQ(f.impl->multi_pass_memory().learn_descriptor,
            f.impl->config_engine().engine.descriptors_address + 32 * 22);
  // The extra descriptor reads the learning NP's memory back into the copy
  // of its track, after the header.
  const auto extra = descriptor_at(f, 30);
  EXPECT_EQ(extra[0], 1u);
  // Word 3 lies 8 bytes, the two header words, past word 1.
  EXPECT_EQ(extra[3], extra[1] + 8);

  f.device->unprogram();
  EXPECT_EQ(f.device->memory().first, 0u);
  EXPECT_EQ(f.board.peek(f.top(TOP_CONTROL)) & TOP_CONTROL_MULTI_PASS, 0u);
}

TEST(ProgramLoading, PassLargerThanItsDescriptorsIsRefusedBeforeQueueing) {
  DeviceFixture f;
  LoaderPlan plan = three_passes();
  plan.descriptors_per_pass = 1;
  const auto program = build_loader_program(plan);
  f.board.clear_accesses();
  expect_error<std::runtime_error>([&] { f.device->program(program.data(), program.size()); },
                                   "Pass 0 of the program needs 2 configuration descriptors, more than the 1 of a pass");
  EXPECT_EQ(f.device->program().first, nullptr);
  // Bits 16-23 of DMA_DESC_INDEX are still 0, so no descriptor was queued before the refusal.
  EXPECT_EQ(config_reg(f, dma::DMA_DESC_INDEX) >> 16 & 0xFFu, 0u);
}

TEST(ProgramLoading, LearningModeAndMemoryOnOnePass) {
  DeviceFixture f;
  LoaderPlan plan = single_pass();
  plan.learning = fnp3_learning();
  const auto program = build_loader_program(plan);
  f.device->program(program.data(), program.size());
  // Loading sends the learning-off block and the learning record.
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::NpRegisters, 8, 1)[0], 0u);
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::FnpMemory, 0, 4), (std::vector<uint32_t>{5, 6, 7, 8}));
  // Six words: the four track words plus their two-word header.
  ASSERT_EQ(f.device->learn_mem_size(), 6u);

  std::vector<uint32_t> image(6);
  expect_error<std::runtime_error>([&] { f.device->learn_mem(image.data()); }, "learn is not enabled");
  f.device->toggle_learn(true);
  EXPECT_TRUE(f.device->learn_enabled());
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::NpRegisters, 8, 1)[0], 1u);

  f.device->learn_mem(image.data());
  const auto track = device_test::block_words(plan.learning->weights.tracks[0]);
  EXPECT_EQ(image, track);

  std::vector<uint32_t> update = track;
  // Indexes 2 and 5 are memory words 0 and 3, after the two-word header.
  update[2] = 50;
  update[5] = 80;
  f.device->update_learn_mem(update.data());
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::FnpMemory, 0, 4), (std::vector<uint32_t>{50, 6, 7, 80}));

  std::vector<uint32_t> wrong = update;
  // Flipping a header bit gets the update refused, so index 2's 99 must never reach memory.
  wrong[0] ^= 1;
  wrong[2] = 99;
  expect_error<std::runtime_error>([&] { f.device->update_learn_mem(wrong.data()); },
                                   "weigths header do not match model ");
  // Still 50 from the earlier update.
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::FnpMemory, 0, 1)[0], 50u);

  f.device->toggle_learn(false);
  EXPECT_EQ(f.board.np_memory(kNpB, dma::Target::NpRegisters, 8, 1)[0], 0u);
  f.device->unprogram();
  EXPECT_EQ(f.device->memory().first, 0u);
  EXPECT_EQ(f.device->learn_mem_size(), 0u);
}

TEST(ProgramLoading, MultiPassLearningRewritesTheReplayedDescriptor) {
  DeviceFixture f;
  LoaderPlan plan = three_passes();
  plan.learning = fnp3_learning();
  const auto program = build_loader_program(plan);
  f.device->program(program.data(), program.size());
  const uint32_t slot = f.impl->multi_pass_memory().learn_descriptor;
  // Word 1 of the replayed descriptor as loaded, with learning off.
  const uint32_t off_source = f.board.peek(slot + 4);
  f.device->toggle_learn(true);
  EXPECT_NE(f.board.peek(slot + 4), off_source);
  // Bit 12 of DMA_EXTRA_DESC is set while learning is on and cleared again when it is off.
  EXPECT_NE(config_reg(f, dma::DMA_EXTRA_DESC) & 1u << 12, 0u);
  // The learning image is read from the device copy of the learning track.
  std::vector<uint32_t> image(f.device->learn_mem_size());
  f.device->learn_mem(image.data());
  EXPECT_EQ(image, device_test::block_words(plan.learning->weights.tracks[0]));
  f.device->toggle_learn(false);
  EXPECT_EQ(f.board.peek(slot + 4), off_source);
  EXPECT_EQ(config_reg(f, dma::DMA_EXTRA_DESC) & 1u << 12, 0u);
}

TEST(ProgramLoading, LearningNeedsALearningProgram) {
  DeviceFixture f;
  std::vector<uint32_t> image(6);
  expect_error<std::runtime_error>([&] { f.device->toggle_learn(true); },
                                   "Cannot toggle learn if device is not programmed");
  expect_error<std::runtime_error>([&] { f.device->update_learn_mem(image.data()); },
                                   "Learn memory update requires a device programmed with learning layers");
  const auto program = build_loader_program(single_pass());
  f.device->program(program.data(), program.size());
  expect_error<std::runtime_error>([&] { f.device->toggle_learn(true); },
                                   "Cannot toggle learning mode on this program, it cannot learn");
  expect_error<std::runtime_error>([&] { f.device->update_learn_mem(image.data()); },
                                   "Learn memory update requires a device programmed with learning layers");
}

TEST(ProgramLoading, LoadFailingPartWayLeavesNoProgram) {
  SimulatedBoard::Options options;
  options.scratch_size = 96;  // the ring and one track, not the FNP2 filters
  SimulatedBoard board(options);
  auto device = HardwareDevice::create(&board);
  LoaderPlan plan = single_pass();
  // Ten filter words (40 bytes) on top of the 64-byte ring exceed the 96-byte scratch, so the load
  // fails after earlier tracks were sent.
  plan.passes[0][1].fnp2 = std::make_pair(kFnp2, std::vector<uint32_t>(10, 7));
  const auto program = build_loader_program(plan);
  EXPECT_THROW(device->program(program.data(), program.size()), std::runtime_error);
  EXPECT_EQ(device->program().first, nullptr);
  // Writes made before the failure stay on the board, while the device reports no program.
  EXPECT_EQ(board.np_memory(kNpA, dma::Target::NpRegisters, 0, 1)[0], 11u);
  // Unprogram after a failed load still leaves no device memory in use.
  device->unprogram();
  EXPECT_EQ(device->memory().first, 0u);
}

}  // namespace
}  // namespace lumeq
