// Program buffers with the input/output values the runtime reads, for the
// device tests.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mapping/hw_version.h"
#include "model/version.h"
#include "program/program_info.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace device_test {

// The defaults give a single-pass Proto_v2 program with dense 4x4x3 inputs, dense 2x2x3 8-bit
// outputs and activation on.
struct ProgramPlan {
  HwVersion device = Proto_v2;
  std::vector<uint32_t> input_dims{4, 4, 3};
  std::vector<uint32_t> output_dims{2, 2, 3};
  fb::IoType inputs_type = fb::IoType_Dense;
  fb::IoType outputs_type = fb::IoType_Dense;
  uint8_t output_bits = 8;
  bool activation_enabled = true;
  uint8_t input_bits = 8;
  bool input_sign = false;
  bool input_channels_first = false;
  // Per-channel input and output values: three entries each, matching the three channels of the
  // default shapes.
  std::vector<float> input_scales{1.0f, 1.0f, 1.0f};
  std::vector<uint8_t> input_zero_points{0, 0, 0};
  std::vector<int32_t> output_shift{0, 0, 0};
  std::vector<float> output_scales{1.0f, 1.0f, 1.0f};
  uint32_t passes = 1;
  uint8_t descriptors_per_pass = 0;
};

// The information part followed by a small data part holding the filler
// header at byte 8, then one track per pass.
inline std::vector<uint8_t> build_program(const ProgramPlan& plan) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<fb::PassSpans>> passes;
  for (uint32_t p = 0; p < plan.passes; ++p) {
    // Pass p's only track is 4 long at byte 16 + 16*p of the data part, so tracks sit 16 bytes
    // apart after the filler header at byte 8.
    const std::vector<fb::TrackSpan> spans{fb::TrackSpan(16 + 16 * p, 4)};
    std::vector<flatbuffers::Offset<fb::RecordSpans>> records{fb::CreateRecordSpansDirect(b, &spans, nullptr)};
    passes.push_back(fb::CreatePassSpansDirect(b, &records, nullptr, nullptr));
  }
  const auto device = fb::CreateDeviceVersion(b, plan.device.vendor_id, plan.device.product_id,
                                              plan.device.major_rev, plan.device.minor_rev);
  const std::string version = lumeq::version();
  const fb::TrackSpan dummy(8, 2);
  const auto info = fb::CreateProgramInfoDirect(
      b, version.c_str(), device, &plan.input_dims, &plan.output_dims, plan.inputs_type, plan.outputs_type,
      plan.output_bits, plan.activation_enabled, 0, 0, &plan.output_shift, &plan.output_scales,
      plan.descriptors_per_pass, nullptr, &passes, 0, &dummy, plan.input_bits, plan.input_sign,
      plan.input_channels_first, &plan.input_scales, &plan.input_zero_points, false);
  // Size-prefixed, the buffer starts with a 4-byte length, so the info part spans that length plus
  // 4 bytes, as the loading tests compute.
  b.FinishSizePrefixed(info);
  std::vector<uint8_t> program(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // The data part spans 16 + 16*passes bytes, enough for the filler and every pass's track; one
  // pass gives 32.
  const uint32_t data_bytes = 16 + 16 * plan.passes;
  // The leading word of the data part counts the bytes after it: 32 - 4 = 28 for one pass,
  // followed by 28 zero bytes.
  const uint32_t data_words = data_bytes - 4;
  const auto* size_bytes = reinterpret_cast<const uint8_t*>(&data_words);
  // The length word is written in host byte order.
  program.insert(program.end(), size_bytes, size_bytes + 4);
  program.resize(program.size() + data_words, 0);
  return program;
}

// A program buffer and its view, kept together.
struct Program {
  // bytes is declared before info, so it is built first and info is constructed over the finished
  // buffer.
  explicit Program(const ProgramPlan& plan) : bytes(build_program(plan)), info(bytes.data(), bytes.size()) {}
  // With copies deleted, and implicit moves with them, info stays paired with this object's own
  // bytes.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  std::vector<uint8_t> bytes;
  ProgramInfo info;
};

}  // namespace device_test
}  // namespace lumeq
