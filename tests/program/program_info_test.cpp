// The program information reader over hand-made information parts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "program/program_info.h"
#include "program/program_info_fixture.h"
#include "program/program_test_util.h"

namespace lumeq {
namespace {

using program_test::build_program;
using program_test::expect_error;
using program_test::InfoPlan;
using program_test::LearningPlan;

// Host form of the view: the whole vector is the information part followed by its data part, and
// no device address is given.
ProgramInfo read(const std::vector<uint8_t>& program) {
  return ProgramInfo(program.data(), program.size());
}

// Writes value in the machine's byte order at any offset, and memcpy avoids an unaligned store.
void put_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  std::memcpy(bytes->data() + at, &value, 4);
}

// A default-constructed view holds no program: it reports itself invalid and empty, and asking for
// its passes throws rather than returning 0.
TEST(ProgramInfo, EmptyView) {
  const ProgramInfo empty;
  EXPECT_FALSE(empty.is_valid());
  EXPECT_EQ(empty.program_data(), nullptr);
  EXPECT_EQ(empty.program_data_size(), 0u);
  EXPECT_THROW(empty.number_of_passes(), std::runtime_error);
}

TEST(ProgramInfo, ReadsEveryField) {
  InfoPlan plan;
  plan.inputs_type = fb::IoType_HrcEvents;
  const auto program = build_program(plan);
  const auto info = read(program);
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.device_version(), (HwVersion{0xBC, 0xA2, 1, 0}));
  EXPECT_EQ(info.input_dims(), (Shape{32, 24, 3}));
  EXPECT_EQ(info.output_dims(), (Shape{1, 1, 10}));
  EXPECT_EQ(info.inputs_type(), fb::IoType_HrcEvents);
  EXPECT_FALSE(info.input_is_dense());
  EXPECT_TRUE(info.output_is_dense()) << "an absent type reads Dense";
  EXPECT_EQ(info.output_bits(), 4);
  EXPECT_TRUE(info.activation_enabled());
  EXPECT_EQ(info.dense_input_window_width(), 16u);
  EXPECT_EQ(info.dense_input_window_height(), 8u);
  EXPECT_EQ(info.output_shift().to_vector(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(info.output_scales().to_vector(), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(info.input_scales().to_vector(), (std::vector<float>{0.25f}));
  EXPECT_EQ(info.input_zero_points().to_vector(), (std::vector<uint8_t>{128}));
  EXPECT_EQ(info.input_bits(), 8);
  EXPECT_TRUE(info.input_sign());
  EXPECT_FALSE(info.input_channels_first());
  EXPECT_FALSE(info.anomaly_detection());
  ASSERT_EQ(info.epg_registers().size(), 2u);
  EXPECT_EQ(info.epg_registers()[1].offset(), 0x14u);
  EXPECT_EQ(info.epg_registers()[1].value(), 9u);
  EXPECT_EQ(info.dummy_desc_hdr_span().offset(), 8u);
  EXPECT_EQ(info.dummy_desc_hdr_span().words(), 2u);
  EXPECT_EQ(info.number_of_passes(), 1u);
  // The size prefix is read little-endian, and the data part is expected just past it and the
  // info_size bytes it counts.
  const uint32_t info_size = program[0] | program[1] << 8 | program[2] << 16 | program[3] << 24;
  EXPECT_EQ(info.program_data(), program.data() + 4 + info_size);
  // The fixture writes a size word of 4092 and appends 4092 zero bytes, so the data part, counted
  // from its size word, is 4096 bytes.
  EXPECT_EQ(info.program_data_size(), 4096u);
  EXPECT_EQ(info.program_data_address(), 0u);

  // Given a device address, the view keeps only that address and points at no host bytes, even
  // though this buffer holds a data part.
  const ProgramInfo on_device(program.data(), program.size(), 0x8000);
  EXPECT_EQ(on_device.program_data(), nullptr);
  EXPECT_EQ(on_device.program_data_size(), 0u);
  EXPECT_EQ(on_device.program_data_address(), 0x8000u);
}

TEST(ProgramInfo, RefusesOtherVersionsAndZeroDimensions) {
  InfoPlan plan;
  plan.version = "2.18.0";
  // The version check runs in the constructor, so a mismatch stops the read before any field is
  // used.
  expect_error<std::runtime_error>([&] { read(build_program(plan)); },
                                   "Program version [2.18.0] does not match library version [2.19.1]");
  plan = InfoPlan();
  plan.output_dims = {1, 0, 10};
  const auto program = build_program(plan);
  // A zero dimension passes the constructor, and only the accessor for that shape refuses it.
  const auto info = read(program);
  expect_error<std::runtime_error>([&] { info.output_dims(); }, "Cannot have a shape with a dimension set to 0");
  // A shape with two entries instead of three is refused too, either by the view or by
  // input_dims().
  plan.input_dims = {4, 4};
  const auto short_dims = build_program(plan);
  EXPECT_THROW(read(short_dims).input_dims(), std::runtime_error);
}

TEST(ProgramInfo, RefusesBadSizeWordsAndRootOffsets) {
  const auto good = build_program(InfoPlan());
  const uint32_t info_size = good[0] | good[1] << 8 | good[2] << 16 | good[3] << 24;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Each case rewrites one 32-bit word of a copy of a valid buffer: at 0 the size prefix, at 4 the
  // root offset, and at 4 + info_size the data part's size word.
  const Case cases[] = {
      {"size word 0", 0, 0},
      {"size word beyond the buffer", 0, 0x7FFFFFF0u},
      {"root offset 0", 4, 0},
      {"negative root offset", 4, 0x80000000u},
      {"root offset beyond the information part", 4, info_size},
      {"data size beyond the buffer", 4 + info_size, 0xFFFFFFF0u},
  };
  for (const auto& c : cases) {
    auto bad = good;
    put_u32(&bad, c.at, c.value);
    expect_error<std::runtime_error>([&] { read(bad); }, "Unable to parse program info");
  }
  // A null pointer has its own message, even with a nonzero size.
  expect_error<std::runtime_error>([] { ProgramInfo(nullptr, 100); }, "Program is null");
  // Seven bytes cannot hold both the 4-byte size prefix and the 4-byte root offset.
  expect_error<std::runtime_error>([&] { ProgramInfo(good.data(), 7); }, "Unable to parse program info");
}

TEST(ProgramInfo, RefusesSpansOutsideTheDataPart) {
  InfoPlan plan;
  // Spans of 10 words at byte 16 and 100 words at byte 56 end at byte 456, exactly the data part
  // of 16 + 440 bytes. With 4 bytes fewer, the second span overruns by 4.
  plan.passes = {{{10, 100}}};
  plan.data_bytes = 16 + 110 * 4;
  EXPECT_NO_THROW(read(build_program(plan)));
  plan.data_bytes -= 4;
  expect_error<std::runtime_error>([&] { read(build_program(plan)); }, "Unable to parse program info");
  // Only the host form knows the data part.
  const auto program = build_program(plan);
  // The same 452-byte data part passes here, since span ends are checked only against a host data
  // part.
  EXPECT_NO_THROW(ProgramInfo(program.data(), program.size(), 0x1000));
}

TEST(ProgramInfo, RequiresPassesAndRecords) {
  InfoPlan plan;
  plan.passes = {};
  expect_error<std::runtime_error>([&] { read(build_program(plan)); }, "Unable to parse program info");
}

TEST(ProgramInfo, MemoryAndDescriptorsOfOnePass) {
  InfoPlan plan;
  plan.passes = {{{10, 100}, {40}}};
  const auto program = build_program(plan);
  const auto info = read(program);
  // In one pass the memory is the largest track, 100 words × 4 = 400 bytes, not the 440 bytes of
  // both tracks together.
  EXPECT_EQ(info.program_data_required_memory(), 400u);
  // descriptors_per_pass is 0 here, and the count is 2, matching the pass's two records.
  EXPECT_EQ(info.number_of_program_descriptors_required(), 2u);
  EXPECT_EQ(info.number_of_extra_program_descriptors_required(), 0u);
  EXPECT_FALSE(info.can_learn());
  EXPECT_FALSE(info.learning_on_fnp3());
  EXPECT_EQ(info.learn_weights_word_size(), 0u);
  EXPECT_EQ(info.fnp2_required_memory(), 0u);
}

TEST(ProgramInfo, MemoryAndDescriptorsOfSeveralPasses) {
  InfoPlan plan;
  plan.passes = {{{10}}, {{100}}, {{40}}};
  plan.descriptors_per_pass = 4;
  plan.fnp2_words = 25;
  const auto plain = build_program(plan);
  const auto info = read(plain);
  // With several passes the tracks add up to (10 + 100 + 40) × 4 = 600 bytes, while the 25-word
  // FNP2 span is counted on its own as 100 bytes.
  EXPECT_EQ(info.program_data_required_memory(), 600u) << "FNP2 spans are not counted here";
  EXPECT_EQ(info.fnp2_required_memory(), 100u);
  EXPECT_EQ(info.number_of_program_descriptors_required(), 12u);
  EXPECT_EQ(info.number_of_extra_program_descriptors_required(), 0u);
  EXPECT_EQ(info.pass(1).records()->Get(0)->track_spans()->Get(0)->words(), 100u);
  // Passes are indexed 0 to 2, so index 3 throws out_of_range.
  EXPECT_THROW(info.pass(3), std::out_of_range);

  LearningPlan fnp3;
  fnp3.weight_tracks = {30};
  plan.learning = &fnp3;
  const auto on_fnp3 = build_program(plan);
  const auto learning3 = read(on_fnp3);
  EXPECT_TRUE(learning3.can_learn());
  EXPECT_TRUE(learning3.learning_on_fnp3());
  // Weights kept as a 30-word FNP3 track add one descriptor and are sent with the program: 600 +
  // (3 on + 3 off + 30) × 4 = 744 bytes.
  EXPECT_EQ(learning3.learn_weights_word_size(), 30u);
  EXPECT_EQ(learning3.number_of_extra_program_descriptors_required(), 1u);
  EXPECT_EQ(learning3.program_data_required_memory(), 600u + (3 + 3 + 30) * 4);

  LearningPlan fnp2;
  fnp2.fnp2 = true;
  plan.learning = &fnp2;
  const auto on_fnp2 = build_program(plan);
  const auto learning2 = read(on_fnp2);
  EXPECT_FALSE(learning2.learning_on_fnp3());
  // Weights on an FNP2 span leave the program memory with only the on and off spans, 600 + 24 =
  // 624 bytes. Their 50 × 4 = 200 bytes move into FNP2 memory beside the 100 bytes from the first
  // record.
  EXPECT_EQ(learning2.learn_weights_word_size(), 50u);
  EXPECT_EQ(learning2.number_of_extra_program_descriptors_required(), 0u);
  EXPECT_EQ(learning2.program_data_required_memory(), 600u + (3 + 3) * 4);
  EXPECT_EQ(learning2.fnp2_required_memory(), 100u + 200u);
}

TEST(ProgramInfo, LearningMemoryOfOnePassIsTheLargestTrack) {
  InfoPlan plan;
  plan.passes = {{{10, 20}}};
  LearningPlan learning;
  learning.weight_tracks = {60};
  plan.learning = &learning;
  const auto program = build_program(plan);
  // In one pass the result is the 60-word weight track, 240 bytes: it beats the 20-word pass
  // track, and the 3-word on and off spans are not added as they are with several passes.
  EXPECT_EQ(read(program).program_data_required_memory(), 240u);
  EXPECT_EQ(read(program).number_of_extra_program_descriptors_required(), 0u) << "one pass";
}

TEST(ProgramInfo, SkipDmaChannels) {
  InfoPlan plan;
  plan.passes = {{{10}}, {{10}}};
  plan.store_tracks = {fb::SKipDmaInfoTrack(fb::HwIdent(1, 2, 0, 1), true, 6, 1, 768),
                       fb::SKipDmaInfoTrack(fb::HwIdent(1, 2, 0, 2), false, 2, 3, 64)};
  plan.load_tracks = {fb::SKipDmaInfoTrack(fb::HwIdent(3, 1, 0, 1), false, 6, 1, 0)};
  const auto program = build_program(plan);
  const auto info = read(program);
  // Each stored entry comes back with its ident wrapped as an np::Info of SKIP_DMA_STORE type, and
  // its remaining fields are carried over in order: tnp_b, cont_size, skip_id, buffer_words.
  const auto stores = info.skipdma_store_track(0);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].info, np::Info(hw::Ident(1, 2, 0, 1), {hw::Type::SKIP_DMA_STORE}, false));
  EXPECT_TRUE(stores[0].tnp_b);
  EXPECT_EQ(stores[0].cont_size, 6);
  EXPECT_EQ(stores[0].skip_id, 1);
  EXPECT_EQ(stores[0].buffer_words, 768u);
  EXPECT_FALSE(stores[1].tnp_b);
  const auto loads = info.skipdma_load_track(0);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].info, np::Info(hw::Ident(3, 1, 0, 1), {hw::Type::SKIP_DMA_LOAD}, false));
  // The second pass has no channel lists and yields empty ones, while a pass index past the last
  // throws.
  EXPECT_TRUE(info.skipdma_store_track(1).empty());
  EXPECT_TRUE(info.skipdma_load_track(1).empty());
  EXPECT_THROW(info.skipdma_load_track(2), std::out_of_range);
}

// ---- Spans that share bytes ----------------------------------------------

// Overwrites a span of a built program in place.
void set_span(const fb::TrackSpan* span, uint32_t offset, uint32_t words) {
  *const_cast<fb::TrackSpan*>(span) = fb::TrackSpan(offset, words);
}

// A track span would be sent (and kept on the device) once per span that
// names it, so spans that repeat or overlap are refused in both forms of the
// view.
TEST(ProgramInfo, RefusesSpansThatShareBytes) {
  InfoPlan plan;
  plan.passes = {{{10, 20}, {5}}};
  LearningPlan learning;
  learning.weight_tracks = {6};
  plan.learning = &learning;
  // Returns the table inside the vector's own bytes, so edits made through it change the buffer
  // that read() later parses.
  const auto table = [](std::vector<uint8_t>* program) {
    return flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(program->data());
  };
  // Tracks at bytes 16 (10 words), 56 (20) and 136 (5); learning on at 156
  // (3), off at 168 (3), weights at 180 (6); the filler header at 8 (2).
  struct Case {
    const char* what;
    std::function<void(const fb::ProgramInfo&)> edit;
    std::string message;
  };
  const auto track = [](const fb::ProgramInfo& info, uint32_t record, uint32_t index) {
    return info.passes()->Get(0)->records()->Get(record)->track_spans()->Get(index);
  };
  const std::string prefix = "Program track spans overlap or repeat: ";
  // Each message names the two spans with the earlier start first, and at a shared start the
  // shorter one first.
  const Case cases[] = {
      {"a track listed twice", [&](const fb::ProgramInfo& info) { set_span(track(info, 0, 1), 16, 10); },
       prefix + "two spans start at one byte (10 words at byte 16 and 10 words at byte 16)"},
      {"a track starting inside another", [&](const fb::ProgramInfo& info) { set_span(track(info, 1, 0), 132, 5); },
       prefix + "a span starts inside another (20 words at byte 56 and 5 words at byte 132)"},
      {"an empty span at a track's start", [&](const fb::ProgramInfo& info) { set_span(track(info, 1, 0), 56, 0); },
       prefix + "two spans start at one byte (0 words at byte 56 and 20 words at byte 56)"},
      {"learning weights inside a pass track",
       [&](const fb::ProgramInfo& info) {
         // The weights now start 4 bytes into the 20-word track, which covers bytes 56 to 136.
         set_span(info.learning_layer_info()->weights()->track_spans()->Get(0), 60, 2);
       },
       prefix + "a span starts inside another (20 words at byte 56 and 2 words at byte 60)"},
      {"the filler header inside a track",
       [&](const fb::ProgramInfo& info) { set_span(info.dummy_desc_hdr_span(), 12, 2); },
       prefix + "a span starts inside another (2 words at byte 12 and 10 words at byte 16)"},
  };
  EXPECT_NO_THROW(read(build_program(plan))) << "as built, each span ends where the next starts";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = build_program(plan);
    // The vector is rebuilt for each case, so one case's edit never carries into the next.
    c.edit(*table(&program));
    expect_error<std::runtime_error>([&] { read(program); }, c.message);
    expect_error<std::runtime_error>([&] { ProgramInfo(program.data(), program.size(), 0x1000); }, c.message);
  }
}

// Caps the address space of this process at what it maps now plus `bytes`.
// Under the sanitizers the allocator reserves address space of its own, so
// there the cap is left off and only the refusal is checked.
void cap_address_space(uint64_t bytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The first field of /proc/self/statm is the process's total mapped size in pages.
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + bytes;
  // Soft and hard limits are set alike, so the process cannot raise the soft limit past the cap.
  const rlimit limit{cap, cap};
  setrlimit(RLIMIT_AS, &limit);
#else
  (void)bytes;
#endif
}

// One record table listed by every entry of a pass's record list: each entry
// would add all of its spans again. The walk stops once it has met more
// spans than the information part can hold, instead of collecting the
// 100 million spans (800 MB) that 10,000 entries times 10,000 spans make:
// the refusal comes within 64 MB more address space, in a child process so
// that the cap stays there.
TEST(ProgramInfoDeathTest, RefusesRecordTablesListedManyTimes) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<fb::TrackSpan> spans;
  // 10,000 one-word spans laid end to end from byte 16, so within one record none overlap and only
  // repetition can be refused.
  for (uint32_t i = 0; i < 10000; ++i) {
    spans.emplace_back(16 + 4 * i, 1);
  }
  const auto record = fb::CreateRecordSpansDirect(b, &spans);
  // 10,000 offsets point to one record table: the buffer holds its spans once, yet a walk over the
  // list meets each span 10,000 times.
  const std::vector<flatbuffers::Offset<fb::RecordSpans>> records(10000, record);
  const std::vector<flatbuffers::Offset<fb::PassSpans>> passes{fb::CreatePassSpansDirect(b, &records)};
  const std::vector<uint32_t> dims{1, 1, 1};
  // No data part is appended, since the view below is built in its device form, which needs none.
  b.FinishSizePrefixed(fb::CreateProgramInfoDirect(b, lumeq::version(), 0, &dims, &dims, fb::IoType_Dense,
                                                   fb::IoType_Dense, 8, false, 0, 0, nullptr, nullptr, 0, nullptr,
                                                   &passes));
  const std::vector<uint8_t> program(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // The block runs in a child process and exits 0 only if expect_error recorded no failure there,
  // which is how its result reaches the parent.
  EXPECT_EXIT(
      {
        cap_address_space(64u << 20);
        expect_error<std::runtime_error>(
            [&] { ProgramInfo(program.data(), program.size(), 0x1000); },
            "Program track spans overlap or repeat: the information part points at more spans than it holds");
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumeq
