// One output sample read back from its slot in device memory.
#pragma once

#include <cstdint>
#include <memory>

#include "model/tensor.h"
#include "program/program_info.h"

namespace lumeq {

class HardwareDriver;

// Reads the output slot at `address`: a 32-byte header whose first word
// counts the data words (bits 0-27), then the data. Dense outputs become
// uint8 (below 8 bits), int8 (8 bits) or int32 tensors; event outputs become
// event tensors of the output kind, or, with the last activation off, an
// int32 tensor of the potentials the events carry. On the small edition the
// channel alignment is removed again. Panics "Unsupported output type", and
// refuses a header counting more event words than the slot holds or an event
// outside the output shape.
// Bytes a dense output element takes in its slot: one up to 8 bits, a whole
// 32-bit word beyond, as the device writes it and the read-back takes it.
uint32_t dense_output_element_bytes(uint8_t bits);

std::unique_ptr<Tensor> dma_events_read_outputs(HardwareDriver* driver, uint32_t address, const ProgramInfo& info);

}  // namespace lumeq
