// Programs written by the serializer and read back through ProgramInfo.
#include <gtest/gtest.h>

#include <cstring>

#include "layers/layer_test_util.h"
#include "model/version.h"
#include "program/program_info.h"
#include "program/sequence_serializer.h"
#include "program/serializer_fakes.h"

namespace lumeq {
namespace {

using program_test::counting;
using program_test::FakeIoRecorder;
using program_test::FakeLayerRecorder;
using program_test::FakeMapping;
using program_test::FakeMappingReads;
using program_test::map_layer;
using testing_util::expect_error;
using testing_util::input_data;
using testing_util::link;
using testing_util::make;
using testing_util::valid_params;
using Words = std::vector<uint32_t>;
using Serializer = BasicSequenceSerializer<FakeLayerRecorder, FakeIoRecorder, FakeMappingReads>;

// Drives BasicSequenceSerializer with fake recorders and mappings, then reads the finished bytes
// back through ProgramInfo and the flatbuffers tables. The calls must come in order:
// serialize_version first, then the SCC, layer, unused-NP and learning programs of a pass,
// finalize_pass to close each pass, and finalize exactly once with a pass list that matches. The
// buffer holds a size-prefixed info table followed by a size-prefixed data block, and each span
// gives a byte offset and a word count into that data. The tests check the arguments the recorders
// received, the header values, the span contents, the skip-DMA channels, the learning records, the
// memory and descriptor counts, and the errors for misordered or inconsistent calls.
std::vector<uint32_t> words_at(const ProgramInfo& info, const fb::TrackSpan& span) {
  std::vector<uint32_t> words(span.words());
  // The offset counts bytes from program_data() while words() counts 32-bit words, hence the
  // factor of four.
  std::memcpy(words.data(), info.program_data() + span.offset(), span.words() * 4);
  return words;
}

// Builds the flatbuffers channel entry from an ident and the channel fields, in the order the
// struct's constructor takes them.
fb::SKipDmaInfoTrack fb_track(hw::Ident id, bool tnp_b, uint8_t cont, uint8_t skip, uint32_t words) {
  return fb::SKipDmaInfoTrack(fb::HwIdent(id.col, id.row, id.id, id.channel), tnp_b, cont, skip, words);
}

// Compares one decoded channel with the expected NP ident, type and buffer size.
void expect_channel(const ProgramInfo::SkipDmaInfoTrack& got, hw::Type type, hw::Ident ident, bool tnp_b,
                    uint8_t cont_size, uint8_t skip_id, uint32_t buffer_words) {
  EXPECT_EQ(got.info, np::Info(ident, {type}, false));
  EXPECT_EQ(got.tnp_b, tnp_b);
  EXPECT_EQ(got.cont_size, cont_size);
  EXPECT_EQ(got.skip_id, skip_id);
  EXPECT_EQ(got.buffer_words, buffer_words);
}

class SequenceSerializerTest : public ::testing::Test {
 protected:
  // conv (8x8x3 input) feeds tnp; each gets a FakeMapping on its own NP, and each recorder returns
  // counting tracks with distinct start values, so every span can be traced back to its source.
  void SetUp() override {
    conv = link(make(LayerType::Conv2D, valid_params(LayerType::Conv2D), "conv"), {input_data(8, 8, 3)});
    tnp = link(make(LayerType::BufferTempConv, valid_params(LayerType::BufferTempConv), "tnp"), {conv});
    conv_map = map_layer(*conv);
    conv_map->components = {{1, 1, 0, 0}};
    // Virtual index 1 and pass-link index 7 differ, so the swap around the unused-NP call, and its
    // restore, are both visible.
    conv_map->virtual_layer_index = 1;
    conv_map->pass_link_index = 7;
    tnp_map = map_layer(*tnp);
    tnp_map->components = {{2, 1, 0, 0}};

    // Two NP tracks of 10 and 4 words, plus a 6-word FNP2 filters track.
    layers.records["conv"] = {{counting(0x100, 10), counting(0x200, 4)}, counting(0xF00, 6)};
    layers.unused_records["conv"] = {{counting(0x300, 5)}};
    layers.records["tnp"] = {{counting(0x400, 7)}};
    layers.learning_on = {{counting(0xA00, 3)}};
    layers.learning_off = {{counting(0xB00, 3)}};
    layers.learning_weights = {{counting(0xC00, 12)}};
    // Read back raw from the learning records table further down.
    layers.fnp_sram_words = 99;
  }

  std::shared_ptr<Sequence::Pass> pass_of(std::vector<std::shared_ptr<Layer>> pass_layers) {
    auto pass = std::make_shared<Sequence::Pass>();
    pass->layers = std::move(pass_layers);
    return pass;
  }

  // Finalizes with plain values and the given passes.
  std::vector<uint8_t> finish(Serializer& s, const std::vector<std::shared_ptr<Sequence::Pass>>& passes,
                              uint8_t descriptors_per_pass = 4) {
    std::vector<uint8_t> program;
    // Each argument maps to a ProgramInfo getter that the first test checks: shapes, I/O types, 4
    // output bits, a 16x8 window, shifts, scales, bits, sign, channel order, zero points and
    // anomaly flag.
    s.finalize(version(), Shape{8, 8, 3}, Shape{6, 6, 32}, fb::IoType_Dense, fb::IoType_CnpEvents, 4, true, 16, 8,
               {1, 2}, {0.5f}, descriptors_per_pass, &program, passes, 8, true, true, {0.25f, 4.0f}, {3, 128},
               true);
    return program;
  }

  // A one-pass program of the conv layer alone.
  std::vector<uint8_t> one_pass_program(Serializer& s) {
    // The version must come first; finalize throws without it, as RefusesInconsistentCalls shows.
    s.serialize_version(Proto_v2);
    s.serialize_layer_program(*conv, *conv, nullptr, false, false, {}, false, false);
    s.finalize_pass();
    return finish(s, {pass_of({conv})});
  }

  std::shared_ptr<Layer> conv, tnp;
  std::shared_ptr<FakeMapping> conv_map, tnp_map;
  FakeLayerRecorder layers;
  FakeIoRecorder io;
};

TEST_F(SequenceSerializerTest, TwoPassProgramReadsBackThroughProgramInfo) {
  // The channel buffer sizes below depend on this 6x6x8 output.
  ASSERT_EQ(conv->output_dimensions(), (Shape{6, 6, 8}));
  ASSERT_TRUE(tnp->is_mappable_on(hw::BasicType::TNP_B));
  // The channel field values are picked distinct so they can be told apart when read back.
  conv_map->channels.store = program::SkipDmaChannel{{1, 2, 0, 1}, {3, 0, 1}};
  conv_map->channels.dual_output_store = program::SkipDmaChannel{{1, 2, 0, 2}, {2, 0, 3}};
  tnp_map->channels.store = program::SkipDmaChannel{{2, 2, 0, 2}, {6, 1, 5}};
  tnp_map->channels.load = program::SkipDmaChannel{{2, 2, 0, 1}, {1, 4, 1}};
  io.epg = {{0x10, 1}, {0x14, 2}};

  Serializer s(layers, io);
  s.serialize_version(Proto_v2);
  // Each serialize_* call returns the NP track count of its record: SCC 1, conv 2 (the FNP2 track
  // is not counted), unused NPs 1.
  EXPECT_EQ(s.serialize_scc_program(true, false, false, true, false, Shape{8, 8, 3}, Shape{6, 6, 32}), 1u);
  EXPECT_EQ(io.scc_shapes, (std::vector<Shape>{Shape{8, 8, 3}, Shape{6, 6, 32}}));
  EXPECT_EQ(s.serialize_layer_program(*conv, *conv, tnp, false, true, {}, false, true), 2);
  // The unused-NP call records conv as its own next layer and leaves out NP {3,3,0,0}.
  EXPECT_EQ(s.serialize_unused_nps_program(conv, conv, {{3, 3, 0, 0}}), 1);
  // Closes pass 0 with three records, in call order: SCC, conv, unused.
  s.finalize_pass();
  // Learning gives 2, one learning-off track plus one weight track; its records sit outside the
  // passes, so pass 1 stays empty.
  EXPECT_EQ(s.serialize_learning_layer_program(*tnp, true), 2);
  s.finalize_pass();
  s.serialize_epg_tracks(*conv, 1, 2, 3, false, true, false);
  // Read back as 0x88, 0x10000, the same words format_config_header gives for HRC_IDENT,
  // HrcRegisters, size 1, address 0.
  s.record_dummy_desc_hdr(true);
  const auto program = finish(s, {pass_of({conv}), pass_of({tnp})});

  // What the recorder was asked.
  ASSERT_EQ(layers.calls.size(), 2u);
  const auto& layer_call = layers.calls[0];
  EXPECT_EQ(layer_call.next_layer, "tnp");
  EXPECT_TRUE(layer_call.ends_pass);
  EXPECT_TRUE(layer_call.next_np_format);
  EXPECT_FALSE(layer_call.unused_nps);
  const auto& unused_call = layers.calls[1];
  EXPECT_EQ(unused_call.next_layer, "conv") << "the layer is its own next layer";
  EXPECT_TRUE(unused_call.unused_nps);
  EXPECT_EQ(unused_call.excluded_nps, (std::vector<hw::Ident>{{3, 3, 0, 0}}));
  EXPECT_FALSE(unused_call.ib_spikes || unused_call.ends_pass || unused_call.next_np_format);
  // During the unused-NP call the mapping temporarily holds pass_link_index (7).
  EXPECT_EQ(unused_call.virtual_layer_index, 7) << "recorded under the pass-link index";
  EXPECT_EQ(conv_map->virtual_layer_index, 1) << "and restored afterwards";

  const ProgramInfo info(program.data(), program.size());
  EXPECT_EQ(info.device_version(), Proto_v2);
  EXPECT_EQ(info.input_dims(), (Shape{8, 8, 3}));
  EXPECT_EQ(info.output_dims(), (Shape{6, 6, 32}));
  EXPECT_TRUE(info.input_is_dense());
  EXPECT_EQ(info.outputs_type(), fb::IoType_CnpEvents);
  EXPECT_EQ(info.output_bits(), 4);
  EXPECT_TRUE(info.activation_enabled());
  EXPECT_EQ(info.dense_input_window_width(), 16u);
  EXPECT_EQ(info.dense_input_window_height(), 8u);
  EXPECT_EQ(info.output_shift().to_vector(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(info.output_scales().to_vector(), (std::vector<float>{0.5f}));
  EXPECT_EQ(info.number_of_descriptors_per_pass(), 4);
  EXPECT_EQ(info.input_bits(), 8);
  EXPECT_TRUE(info.input_sign());
  EXPECT_TRUE(info.input_channels_first());
  EXPECT_EQ(info.input_scales().to_vector(), (std::vector<float>{0.25f, 4.0f}));
  EXPECT_EQ(info.input_zero_points().to_vector(), (std::vector<uint8_t>{3, 128}));
  EXPECT_TRUE(info.anomaly_detection());
  ASSERT_EQ(info.epg_registers().size(), 2u);
  EXPECT_EQ(info.epg_registers()[0].offset(), 0x10u);
  EXPECT_EQ(info.epg_registers()[1].value(), 2u);

  // Every span points at the words of its track.
  ASSERT_EQ(info.number_of_passes(), 2u);
  const auto& records = *info.pass(0).records();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records.Get(0)->track_spans()->size(), 1u);
  // The fakes store raw words in tracks with no headers, so spans must match the counting values
  // exactly.
  EXPECT_EQ(words_at(info, *records.Get(0)->track_spans()->Get(0)), counting(0x5CC0, 3)) << "SCC record first";
  ASSERT_EQ(records.Get(1)->track_spans()->size(), 2u);
  EXPECT_EQ(words_at(info, *records.Get(1)->track_spans()->Get(0)), counting(0x100, 10));
  EXPECT_EQ(words_at(info, *records.Get(1)->track_spans()->Get(1)), counting(0x200, 4));
  ASSERT_NE(records.Get(1)->fnp2_span(), nullptr);
  EXPECT_EQ(words_at(info, records.Get(1)->fnp2_span()->span()), counting(0xF00, 6));
  const auto& fnp2_position = records.Get(1)->fnp2_span()->position();
  // FakeRecord's default FNP2 ident {1,1,1,0}.
  EXPECT_EQ(std::vector<int>({fnp2_position.column(), fnp2_position.row(), fnp2_position.id()}),
            std::vector<int>({1, 1, 1}));
  EXPECT_EQ(records.Get(2)->fnp2_span(), nullptr);
  EXPECT_EQ(words_at(info, *records.Get(2)->track_spans()->Get(0)), counting(0x300, 5));
  EXPECT_EQ(info.pass(1).records()->size(), 0u) << "a pass without layer program";
  EXPECT_EQ(words_at(info, info.dummy_desc_hdr_span()), (Words{0x00000088u, 0x00010000u}));

  // Skip-DMA channels: conv output 6 x 6 x 8 at 8 bits, its input 8 x 8 x 3
  // at 8 bits; the TNP-B layer's input is the conv output.
  const auto stores0 = info.skipdma_store_track(0);
  ASSERT_EQ(stores0.size(), 2u);
  expect_channel(stores0[0], hw::Type::SKIP_DMA_STORE, {1, 2, 0, 1}, false, 3, 1, 6 * 8 * 2);
  // The dual-output store sizes its buffer from the conv input (8 wide, 3 channels); the plain
  // store uses the output (6 wide, 8 channels).
  expect_channel(stores0[1], hw::Type::SKIP_DMA_STORE, {1, 2, 0, 2}, false, 2, 3, 8 * 3 * 2);
  EXPECT_TRUE(info.skipdma_load_track(0).empty());
  const auto stores1 = info.skipdma_store_track(1);
  ASSERT_EQ(stores1.size(), 1u);
  expect_channel(stores1[0], hw::Type::SKIP_DMA_STORE, {2, 2, 0, 2}, true, 6, 5, 6 * 6 * 2);
  const auto loads1 = info.skipdma_load_track(1);
  ASSERT_EQ(loads1.size(), 1u);
  // A load channel carries no buffer words.
  expect_channel(loads1[0], hw::Type::SKIP_DMA_LOAD, {2, 2, 0, 1}, true, 4, 1, 0);

  // Learning layer.
  ASSERT_TRUE(info.can_learn());
  // The weights are NP tracks here; with only an FNP2 track, as in
  // LaterLearningLayerReplacesTheFirst, this turns false.
  EXPECT_TRUE(info.learning_on_fnp3());
  EXPECT_EQ(info.learn_weights_word_size(), 12u);
  const auto* learning = info.learning_layer_info();
  EXPECT_EQ(words_at(info, *learning->registers_learning_on()), counting(0xA00, 3));
  EXPECT_EQ(words_at(info, *learning->registers_learning_off()), counting(0xB00, 3));
  EXPECT_EQ(words_at(info, *learning->weights()->track_spans()->Get(0)), counting(0xC00, 12));
  // The position comes from tnp's first component {2,1,0,0}.
  EXPECT_EQ(learning->position()->column(), 2);
  EXPECT_EQ(learning->position()->row(), 1);
  const auto* data = flatbuffers::GetSizePrefixedRoot<fb::Program>(info.program_data());
  EXPECT_EQ(data->learning_records()->fnp_sram_words(), 99u);

  // Loading needs: every track of every pass and of the learning layer.
  EXPECT_EQ(info.program_data_required_memory(), (3u + 10 + 4 + 5 + 3 + 3 + 12) * 4);
  // The 6 FNP2 words of conv, counted separately.
  EXPECT_EQ(info.fnp2_required_memory(), 6u * 4);
  EXPECT_EQ(info.number_of_program_descriptors_required(), 8u);
  EXPECT_EQ(info.number_of_extra_program_descriptors_required(), 1u);
}

TEST_F(SequenceSerializerTest, OnePassLayout) {
  layers.records["conv"] = {{counting(1, 10)}};
  Serializer s(layers, io);
  const auto program = one_pass_program(s);

  uint32_t info_size, data_size;
  // Layout: a 4-byte info size, the info table, a 4-byte data size, then the data; hence the 8
  // extra bytes.
  std::memcpy(&info_size, program.data(), 4);
  std::memcpy(&data_size, program.data() + 4 + info_size, 4);
  EXPECT_EQ(program.size(), info_size + data_size + 8u);

  const ProgramInfo info(program.data(), program.size());
  const auto span = *info.pass(0).records()->Get(0)->track_spans()->Get(0);
  EXPECT_EQ(span.words(), 10u);
  EXPECT_EQ(span.offset() % 4, 0u);
  EXPECT_GE(span.offset(), 8u);
  EXPECT_EQ(words_at(info, span), counting(1, 10));
  EXPECT_EQ(info.dummy_desc_hdr_span().words(), 2u);
  // Two zero words remain even though no dummy header was recorded.
  EXPECT_EQ(words_at(info, info.dummy_desc_hdr_span()), (Words{0, 0})) << "no dummy header in one pass";
  EXPECT_TRUE(info.epg_registers().empty());
  const auto* table = flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(program.data());
  // ProgramInfo turns the absent vector into an empty list.
  EXPECT_EQ(table->epg_registers(), nullptr) << "an empty EPG list is left out";
  // With no skip-DMA channels set, no store or load tables are written.
  EXPECT_EQ(info.pass(0).store_tracks(), nullptr);
  EXPECT_EQ(info.pass(0).load_tracks(), nullptr);
  EXPECT_FALSE(info.can_learn());
  // One pass of one 10-word track: 40 bytes.
  EXPECT_EQ(info.program_data_required_memory(), 40u);
  EXPECT_EQ(info.number_of_program_descriptors_required(), 2u);
}

TEST_F(SequenceSerializerTest, EmptyRecordAndLayerOutsideAnyPass) {
  layers.records["conv"] = {};
  Serializer s(layers, io);
  s.serialize_version(Proto_v2);
  // serialize_layer writes a record without attaching it to the open pass; an empty FakeRecord
  // gives zero tracks.
  const SerializedRecord loose = s.serialize_layer(*conv, *conv, nullptr, false, false, {}, false, false);
  EXPECT_EQ(loose.track_count, 0);
  EXPECT_NE(loose.record_offset, 0u);
  EXPECT_EQ(s.serialize_layer_program(*conv, *conv, nullptr, false, false, {}, false, false), 0);
  s.finalize_pass();
  const auto program = finish(s, {pass_of({conv})});
  const ProgramInfo info(program.data(), program.size());
  const auto& records = *info.pass(0).records();
  // Only the record from serialize_layer_program joins the pass.
  ASSERT_EQ(records.size(), 1u) << "the loose record belongs to no pass";
  EXPECT_EQ(records.Get(0)->track_spans()->size(), 0u);
}

TEST_F(SequenceSerializerTest, RecorderFailuresNameTheLayer) {
  Serializer s(layers, io);
  s.serialize_version(Proto_v2);
  layers.failing_layer = "conv";
  expect_error<std::runtime_error>(
      [&] { s.serialize_layer_program(*conv, *conv, nullptr, false, false, {}, false, false); },
      "Cannot map layer 'conv'. Error: bad.");
  expect_error<std::runtime_error>([&] { s.serialize_unused_nps_program(conv, conv, {}); },
                                   "Cannot map layer 'conv'. Error: bad.");
  // The unused-NP path restores the virtual index even when the recorder throws.
  EXPECT_EQ(conv_map->virtual_layer_index, 1) << "restored after a failure too";
  layers.failing_layer = "tnp";
  expect_error<std::runtime_error>([&] { s.serialize_learning_layer_program(*tnp, false); },
                                   "Cannot map layer 'tnp'. Error: no learning here.");
}

TEST_F(SequenceSerializerTest, LaterLearningLayerReplacesTheFirst) {
  Serializer s(layers, io);
  s.serialize_version(Proto_v2);
  s.serialize_learning_layer_program(*tnp, false);
  // Weights as an FNP2 track only, with no NP tracks, on ident {4,1,2,0}.
  layers.learning_weights = {{}, counting(0xD00, 20), {4, 1, 2, 0}};  // FNP2 weights this time
  // One learning-off track plus zero weight tracks.
  EXPECT_EQ(s.serialize_learning_layer_program(*conv, false), 1) << "off tracks plus weight tracks";
  s.finalize_pass();
  const auto program = finish(s, {pass_of({})});
  const ProgramInfo info(program.data(), program.size());
  EXPECT_FALSE(info.learning_on_fnp3());
  EXPECT_EQ(info.learn_weights_word_size(), 20u);
  // Column 1 comes from conv's first component, not from the FNP2 ident's column 4.
  EXPECT_EQ(info.learning_layer_info()->position()->column(), 1) << "the conv layer's NP";
  EXPECT_EQ(info.learning_layer_info()->weights()->track_spans(), nullptr);
  EXPECT_EQ(words_at(info, info.learning_layer_info()->weights()->fnp2_span()->span()), counting(0xD00, 20));
  // 20 FNP2 words times 4 bytes.
  EXPECT_EQ(info.fnp2_required_memory(), 80u);
  // The learning-on and learning-off tracks are 3 words each: 3 * 4 = 12.
  EXPECT_EQ(info.program_data_required_memory(), 12u) << "one pass: the largest track";
}

TEST_F(SequenceSerializerTest, RefusesInconsistentCalls) {
  {
    Serializer s(layers, io);
    s.finalize_pass();
    EXPECT_THROW(finish(s, {pass_of({})}), std::runtime_error) << "no hardware version";
  }
  {
    Serializer s(layers, io);
    s.serialize_version(Proto_v2);
    s.finalize_pass();
    // One finalize_pass call, but two passes are listed.
    EXPECT_THROW(finish(s, {pass_of({}), pass_of({})}), std::invalid_argument) << "passes do not match";
  }
  {
    Serializer s(layers, io);
    s.serialize_version(Proto_v2);
    tnp_map->components.clear();
    // The fake's components.at(0) throws when the list is empty.
    EXPECT_THROW(s.serialize_learning_layer_program(*tnp, false), std::out_of_range);
  }
  {
    Serializer s(layers, io);
    s.serialize_version(Proto_v2);
    // An empty FakeRecord makes a learning-on record with no NP track, which finalize refuses.
    layers.learning_on = {};
    s.serialize_learning_layer_program(*conv, false);
    s.finalize_pass();
    expect_error<std::runtime_error>([&] { finish(s, {pass_of({})}); }, "A learning record holds no NP track.");
  }
  {
    Serializer s(layers, io);
    one_pass_program(s);
    EXPECT_THROW(s.serialize_layer_program(*conv, *conv, nullptr, false, false, {}, false, false),
                 std::runtime_error)
        << "records after finalize";
    EXPECT_THROW(finish(s, {pass_of({conv})}), std::runtime_error) << "finalize twice";
  }
  {
    Serializer s(layers, io);
    const auto unmapped = link(make(LayerType::Conv2D, valid_params(LayerType::Conv2D), "bare"), {input_data(8, 8, 3)});
    s.serialize_version(Proto_v2);
    s.finalize_pass();
    // FakeMappingReads::of throws "no mapping" when finalize reads the channels of this layer.
    EXPECT_THROW(finish(s, {pass_of({unmapped})}), std::runtime_error) << "a layer without mapping";
  }
}

}  // namespace
}  // namespace lumeq
