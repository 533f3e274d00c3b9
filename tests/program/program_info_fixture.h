// Builds program buffers field by field, for the reader tests.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/version.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace program_test {

// Word counts of the learning layer's spans, laid out after the passes'.
struct LearningPlan {
  uint32_t on_words = 3;
  uint32_t off_words = 3;
  std::vector<uint32_t> weight_tracks;  // FnpMemory block of an FNP3
  bool fnp2 = false;                    // weights kept as an FNP2 span
  uint32_t fnp2_words = 50;
};

// The pieces of an information part; the defaults make a valid one-pass
// program whose data part is `data_bytes` long (size word included).
struct InfoPlan {
  std::string version = lumeq::version();
  std::vector<uint32_t> input_dims{32, 24, 3};
  std::vector<uint32_t> output_dims{1, 1, 10};
  fb::IoType inputs_type = fb::IoType_Dense;
  fb::IoType outputs_type = fb::IoType_Dense;
  uint8_t descriptors_per_pass = 0;
  // Per pass, per record, the word counts of its track spans; tracks are
  // laid out one after the other from byte 16 of the data part, after the
  // two-word filler header at byte 8.
  std::vector<std::vector<std::vector<uint32_t>>> passes{{{10}}};
  std::vector<fb::SKipDmaInfoTrack> store_tracks;  // of the first pass
  std::vector<fb::SKipDmaInfoTrack> load_tracks;   // of the first pass
  uint32_t fnp2_words = 0;                         // an FNP2 span on the first record when not 0
  const LearningPlan* learning = nullptr;
  uint32_t data_bytes = 4096;
};

// Information part followed by a zero-filled data part.
inline std::vector<uint8_t> build_program(const InfoPlan& plan) {
  flatbuffers::FlatBufferBuilder b(1024);
  const fb::TrackSpan dummy(8, 2);
  uint32_t next_offset = 16;
  auto next_span = [&](uint32_t words) {
    const fb::TrackSpan span(next_offset, words);
    next_offset += words * 4;
    return span;
  };
  std::vector<flatbuffers::Offset<fb::PassSpans>> passes;
  for (size_t p = 0; p < plan.passes.size(); ++p) {
    std::vector<flatbuffers::Offset<fb::RecordSpans>> records;
    for (size_t r = 0; r < plan.passes[p].size(); ++r) {
      std::vector<fb::TrackSpan> spans;
      for (uint32_t words : plan.passes[p][r]) {
        spans.push_back(next_span(words));
      }
      fb::Fnp2TrackSpan fnp2;
      const bool with_fnp2 = plan.fnp2_words != 0 && p == 0 && r == 0;
      if (with_fnp2) {
        fnp2 = fb::Fnp2TrackSpan(next_span(plan.fnp2_words), fb::NpPosition(1, 2, 3));
      }
      records.push_back(fb::CreateRecordSpansDirect(b, &spans, with_fnp2 ? &fnp2 : nullptr));
    }
    const bool first = p == 0;
    passes.push_back(fb::CreatePassSpansDirect(b, &records,
                                               first && !plan.store_tracks.empty() ? &plan.store_tracks : nullptr,
                                               first && !plan.load_tracks.empty() ? &plan.load_tracks : nullptr));
  }
  flatbuffers::Offset<fb::LearningLayerInfo> learning = 0;
  if (plan.learning) {
    const auto& l = *plan.learning;
    const fb::TrackSpan on = next_span(l.on_words);
    const fb::TrackSpan off = next_span(l.off_words);
    std::vector<fb::TrackSpan> weight_tracks;
    for (uint32_t words : l.weight_tracks) {
      weight_tracks.push_back(next_span(words));
    }
    const fb::Fnp2TrackSpan fnp2(l.fnp2 ? next_span(l.fnp2_words) : fb::TrackSpan(), fb::NpPosition(2, 2, 0));
    const auto weights = fb::CreateRecordSpansDirect(b, l.fnp2 ? nullptr : &weight_tracks, l.fnp2 ? &fnp2 : nullptr);
    const fb::NpPosition position(2, 2, 0);
    learning = fb::CreateLearningLayerInfo(b, &on, &off, weights, &position);
  }
  const auto device = fb::CreateDeviceVersion(b, 0xBC, 0xA2, 1, 0);
  const std::vector<int32_t> shifts{0, 0};
  const std::vector<float> out_scales{0.5f, 2.0f};
  const std::vector<float> in_scales{0.25f};
  const std::vector<uint8_t> zero_points{128};
  const std::vector<fb::RegisterValue> epg{{0x10, 7}, {0x14, 9}};
  const auto info = fb::CreateProgramInfoDirect(
      b, plan.version.c_str(), device, &plan.input_dims, &plan.output_dims, plan.inputs_type, plan.outputs_type, 4,
      true, 16, 8, &shifts, &out_scales, plan.descriptors_per_pass, &epg, &passes, learning, &dummy, 8, true, false,
      &in_scales, &zero_points, false);
  b.FinishSizePrefixed(info);

  std::vector<uint8_t> program(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  const uint32_t data_words = plan.data_bytes - 4;
  const auto* size_bytes = reinterpret_cast<const uint8_t*>(&data_words);
  program.insert(program.end(), size_bytes, size_bytes + 4);
  program.resize(program.size() + data_words, 0);
  return program;
}

}  // namespace program_test
}  // namespace lumeq
