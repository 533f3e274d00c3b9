#include "device/program_memory.h"

#include "device/channel_alignment.h"
#include "device/multi_pass_memory.h"
#include "device/output_readback.h"
#include "device/top_level_regs.h"

namespace lumeq {

namespace {

constexpr uint32_t kOutputHeaderBytes = 32;
constexpr uint32_t kEventBytes = 8;
constexpr uint32_t kConfigDescriptorBytes = 32;
constexpr uint32_t kMultiPassScratchBytes = 8;

// Sample bytes in 32-bit arithmetic, as the devices size them. The small
// edition moves dense samples with their channels aligned to 32 bits, so its
// slots hold the aligned shape.
uint32_t sample_bytes(const ProgramInfo& info, const Shape& program_dims, bool dense, uint32_t dense_bytes) {
  const uint32_t per_element = dense ? dense_bytes : kEventBytes;
  const bool aligned = dense && info.device_version().product_id == kWispProductId;
  const Shape dims = aligned ? conversion::get_aligned_shape(program_dims, per_element) : program_dims;
  uint32_t elements = 1;
  for (uint32_t d : dims) elements *= d;
  const uint32_t bytes = per_element * elements;
  return (bytes + 3u) & ~3u;
}

}  // namespace

uint32_t input_memory_required(const ProgramInfo& info) {
  return sample_bytes(info, info.input_dims(), info.input_is_dense(), (info.input_bits() + 7u) / 8u);
}

uint32_t output_memory_required(const ProgramInfo& info) {
  // A slot holds what the read-back takes: dense elements of 9 to 31 bits
  // come back as whole words.
  const uint32_t dense_bytes = dense_output_element_bytes(info.output_bits());
  return sample_bytes(info, info.output_dims(), info.output_is_dense(), dense_bytes) + kOutputHeaderBytes;
}

uint32_t input_descriptor_memory_required(const ProgramInfo& info) {
  return input_descriptor_bytes(info.input_is_dense());
}

uint32_t program_descriptors_memory_required(const ProgramInfo& info) {
  return kConfigDescriptorBytes *
         (info.number_of_program_descriptors_required() + info.number_of_extra_program_descriptors_required());
}

uint64_t program_data_memory_required(const ProgramInfo& info) {
  return info.program_data_required_memory();
}

uint64_t extra_program_memory_required(const ProgramInfo& info) {
  uint64_t bytes = info.fnp2_required_memory();
  if (info.number_of_passes() > 1) bytes += kMultiPassScratchBytes + input_descriptor_memory_required(info);
  return bytes;
}

}  // namespace lumeq
