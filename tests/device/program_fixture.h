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

struct ProgramSpec {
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
  std::vector<float> input_scales{1.0f, 1.0f, 1.0f};
  std::vector<uint8_t> input_zero_points{0, 0, 0};
  std::vector<int32_t> output_shift{0, 0, 0};
  std::vector<float> output_scales{1.0f, 1.0f, 1.0f};
  uint32_t passes = 1;
  uint8_t descriptors_per_pass = 0;
};

// The information part followed by a small data part holding one track per
// pass.
inline std::vector<uint8_t> build_program(const ProgramSpec& spec) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<fb::PassSpans>> passes;
  for (uint32_t p = 0; p < spec.passes; ++p) {
    const std::vector<fb::TrackSpan> spans{fb::TrackSpan(8 + 16 * p, 4)};
    std::vector<flatbuffers::Offset<fb::RecordSpans>> records{fb::CreateRecordSpansDirect(b, &spans, nullptr)};
    passes.push_back(fb::CreatePassSpansDirect(b, &records, nullptr, nullptr));
  }
  const auto device = fb::CreateDeviceVersion(b, spec.device.vendor_id, spec.device.product_id,
                                              spec.device.major_rev, spec.device.minor_rev);
  const std::string version = lumeq::version();
  const fb::TrackSpan dummy(8, 2);
  const auto info = fb::CreateProgramInfoDirect(
      b, version.c_str(), device, &spec.input_dims, &spec.output_dims, spec.inputs_type, spec.outputs_type,
      spec.output_bits, spec.activation_enabled, 0, 0, &spec.output_shift, &spec.output_scales,
      spec.descriptors_per_pass, nullptr, &passes, 0, &dummy, spec.input_bits, spec.input_sign,
      spec.input_channels_first, &spec.input_scales, &spec.input_zero_points, false);
  b.FinishSizePrefixed(info);
  std::vector<uint8_t> program(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  const uint32_t data_bytes = 8 + 16 * spec.passes;
  const uint32_t data_words = data_bytes - 4;
  const auto* size_bytes = reinterpret_cast<const uint8_t*>(&data_words);
  program.insert(program.end(), size_bytes, size_bytes + 4);
  program.resize(program.size() + data_words, 0);
  return program;
}

// A program buffer and its view, kept together.
struct Program {
  explicit Program(const ProgramSpec& spec) : bytes(build_program(spec)), info(bytes.data(), bytes.size()) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  std::vector<uint8_t> bytes;
  ProgramInfo info;
};

}  // namespace device_test
}  // namespace lumeq
