// The test-only program decoder against hand-written headers and buffers
// built field by field with the schema's accessors.
#include "common/program_decoder.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "schemas/program_generated.h"

namespace lumeq {
namespace {

using decoded::Block;
using decoded::decode_program;
using decoded::decode_track;

TEST(ProgramDecoder, HeadersGiveDestinationTargetAndAddress) {
  struct Case {
    uint32_t w0, w1;
    uint8_t column, row;
    int np_id;
    bool input_block;
    uint8_t code;
    uint16_t address;
  };
  const Case cases[] = {
      // Ident {2, 3, 1, 0}, NP registers, 5 words at 0x10.
      {0x02030208, 0x00050010, 2, 3, 1, false, 8, 0x10},
      // The HRC ident, HRC registers, 1 word at 0.
      {0x00000088, 0x00010000, 0, 0, -1, true, 8, 0},
      // Ident {0, 0, 0, 1}: a skip-DMA channel, bit 8 alone.
      {0x00000108, 0x00010000, 0, 0, 0, false, 8, 0},
      // Ident {5, 1, 3, 0}, weights memory 1 at 0x200.
      {0x05010801, 0x00010200, 5, 1, 3, false, 1, 0x200},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> track{c.w0, c.w1};
    track.resize(2 + (c.w1 >> 16), 0xA5);
    const auto blocks = decode_track(track);
    ASSERT_EQ(blocks.size(), 1u) << std::hex << c.w0;
    const Block& b = blocks[0];
    EXPECT_EQ(b.column, c.column);
    EXPECT_EQ(b.row, c.row);
    EXPECT_EQ(b.np_id, c.np_id);
    EXPECT_EQ(b.input_block, c.input_block);
    EXPECT_EQ(b.code, c.code);
    EXPECT_EQ(b.address, c.address);
    EXPECT_FALSE(b.xl);
  }
}

TEST(ProgramDecoder, TrackSplitsIntoBlocksBySizeField) {
  // Two blocks on one track, then an XL block of 16 words (size field 1).
  std::vector<uint32_t> track{0x01000108, 0x00020000, 7, 8, 0x01000104, 0x00010005, 9};
  const auto blocks = decode_track(track);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].payload, (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(blocks[1].payload, (std::vector<uint32_t>{9}));
  EXPECT_EQ(blocks[1].code, 4);
  EXPECT_EQ(blocks[1].address, 5);

  std::vector<uint32_t> xl{0x01000101, 0x80010000};
  for (uint32_t i = 0; i < 16; ++i) xl.push_back(i);
  const auto xl_blocks = decode_track(xl);
  ASSERT_EQ(xl_blocks.size(), 1u);
  EXPECT_TRUE(xl_blocks[0].xl);
  EXPECT_EQ(xl_blocks[0].payload.size(), 16u);

  // A block recorded without its size runs to the end of the track.
  const auto sizeless = decode_track({0x01020000, 0x00000000, 1, 2, 3});
  ASSERT_EQ(sizeless.size(), 1u);
  EXPECT_EQ(sizeless[0].payload.size(), 3u);
}

TEST(ProgramDecoder, MalformedTracksAreRefused) {
  const std::vector<std::vector<uint32_t>> bad{
      {0x01000108},                          // header cut short
      {0x01000108, 0x00030000, 1, 2},        // payload overruns the track
      {0x01000308, 0x00010000, 1},           // two NP-select bits
      {0x01001008, 0x00010000, 1},           // reserved bits 15-12
      {0x00000188, 0x00010000, 1},           // input block and an NP at once
      {0x01000108, 0x40010000, 1},           // reserved bit 30
      {0x01000101, 0x80000000},              // XL without size
  };
  for (const auto& words : bad) {
    EXPECT_THROW(decode_track(words), std::runtime_error) << std::hex << words[0];
  }
}

// A program buffer built from the schema alone: one pass of `tracks`, each a
// record with one track; `move_span` shifts the first span by that many bytes.
std::vector<uint8_t> build_buffer(const std::vector<std::vector<uint32_t>>& tracks, int move_span = 0) {
  flatbuffers::FlatBufferBuilder data(1024);
  std::vector<flatbuffers::Offset<fb::Record>> records;
  for (const auto& t : tracks) {
    std::vector<flatbuffers::Offset<fb::NpTrack>> np_tracks{fb::CreateNpTrackDirect(data, &t)};
    records.push_back(fb::CreateRecordDirect(data, &np_tracks));
  }
  std::vector<flatbuffers::Offset<fb::Pass>> passes{fb::CreatePassDirect(data, &records)};
  const fb::DescHeader dummy(0x0001000000000088ull);
  data.FinishSizePrefixed(fb::CreateProgramDirect(data, &passes, 0, &dummy));
  const uint8_t* base = data.GetBufferPointer();
  const auto* program = flatbuffers::GetSizePrefixedRoot<fb::Program>(base);

  flatbuffers::FlatBufferBuilder info(1024);
  std::vector<flatbuffers::Offset<fb::RecordSpans>> spans;
  for (size_t r = 0; r < tracks.size(); ++r) {
    const auto* words = program->passes()->Get(0)->records()->Get(r)->np_tracks()->Get(0)->words();
    const auto offset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(words->data()) - base);
    std::vector<fb::TrackSpan> track_spans{fb::TrackSpan(offset + (r == 0 ? move_span : 0), words->size())};
    spans.push_back(fb::CreateRecordSpansDirect(info, &track_spans));
  }
  std::vector<flatbuffers::Offset<fb::PassSpans>> pass_spans{fb::CreatePassSpansDirect(info, &spans)};
  const fb::TrackSpan dummy_span(
      static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(program->dummy_desc_hdr()) - base), 2);
  const auto device = fb::CreateDeviceVersion(info, 0xBC, 0xA2, 1, 0);
  const std::vector<uint32_t> dims{8, 8, 3};
  info.FinishSizePrefixed(fb::CreateProgramInfoDirect(info, "2.19.1", device, &dims, &dims, fb::IoType_Dense,
                                                      fb::IoType_Dense, 8, false, 0, 0, nullptr, nullptr, 2, nullptr,
                                                      &pass_spans, 0, &dummy_span));
  std::vector<uint8_t> buffer(info.GetBufferPointer(), info.GetBufferPointer() + info.GetSize());
  buffer.insert(buffer.end(), base, base + data.GetSize());
  return buffer;
}

TEST(ProgramDecoder, ReadsTracksThroughTheirSpans) {
  const std::vector<uint32_t> first{0x01000108, 0x00020010, 7, 8};
  const std::vector<uint32_t> second{0x02010204, 0x00010000, 5, 0x02010201, 0x00010003, 6};
  const auto program = decode_program(build_buffer({first, second}));
  EXPECT_EQ(program.version, "2.19.1");
  EXPECT_EQ(program.device_version[1], 0xA2);
  EXPECT_EQ(program.input_dims, (std::vector<uint32_t>{8, 8, 3}));
  EXPECT_EQ(program.descriptors_per_pass, 2);
  EXPECT_EQ(program.dummy_header[0], 0x88u);
  EXPECT_EQ(program.dummy_header[1], 0x00010000u);
  ASSERT_EQ(program.passes.size(), 1u);
  ASSERT_EQ(program.passes[0].records.size(), 2u);
  EXPECT_EQ(program.passes[0].records[1].tracks[0].words, second);

  const auto blocks = decoded::blocks_of(program);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].block->address, 0x10);
  EXPECT_EQ(blocks[2].block->column, 2);
  EXPECT_EQ(blocks[2].block->np_id, 1);
  EXPECT_EQ(blocks[2].block->payload, (std::vector<uint32_t>{6}));
}

TEST(ProgramDecoder, InconsistentOrTruncatedBuffersAreRefused) {
  const std::vector<uint32_t> track{0x01000108, 0x00020010, 7, 8};
  const auto good = build_buffer({track});
  ASSERT_NO_THROW(decode_program(good));
  // A span that does not point at the stored track.
  EXPECT_THROW(decode_program(build_buffer({track}, 4)), std::runtime_error);
  EXPECT_THROW(decode_program(build_buffer({track}, 1 << 20)), std::runtime_error);
  for (size_t cut : {size_t{0}, size_t{7}, good.size() / 2, good.size() - 1}) {
    EXPECT_THROW(decode_program(good.data(), cut), std::runtime_error) << cut;
  }
  // A track whose payload overruns it.
  EXPECT_THROW(decode_program(build_buffer({{0x01000108, 0x00050010, 7, 8}})), std::runtime_error);
}

}  // namespace
}  // namespace lumeq
