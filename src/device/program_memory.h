// Device memory, in bytes, that a program needs on a board.
#pragma once

#include <cstdint>

#include "program/program_info.h"

namespace lumeq {

// One input sample: elements x bytes per element for dense input (bits
// rounded up to bytes), 8 bytes per element for events; rounded up to 4.
uint32_t input_memory_required(const ProgramInfo& info);
// One output slot: the same rule over the outputs, except that dense
// elements of more than 8 bits take 4 bytes, as they are read back; plus the
// 32-byte header.
uint32_t output_memory_required(const ProgramInfo& info);
// 64 for dense input, 32 for events.
uint32_t input_descriptor_memory_required(const ProgramInfo& info);
// The configuration ring: 32 bytes per program and extra descriptor.
uint32_t program_descriptors_memory_required(const ProgramInfo& info);
uint64_t program_data_memory_required(const ProgramInfo& info);
// FNP2 filters, plus the multi-pass side buffers for several passes.
uint64_t extra_program_memory_required(const ProgramInfo& info);

}  // namespace lumeq
