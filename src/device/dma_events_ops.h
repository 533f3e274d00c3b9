// Inputs in the DMA event form that event programs take, and back.
#pragma once

#include <memory>

#include "device/dma_events.h"
#include "model/dense.h"
#include "program/program_info.h"

namespace lumeq {

// Encodes a dense uint8 tensor (each non-zero element one event) or any
// sparse tensor as FNP events (`fnp`) or CNP events, with the input's shape.
// With no event at all, one event just outside the tensor is written. Fields
// too narrow for a coordinate or value panic with the overflow message; more
// than 8388607 events panic "%d exceeds the maximum number of events: %d". A
// tensor that is neither Dense nor Sparse throws std::bad_cast.
std::unique_ptr<DmaEvents> to_dma_events(const Tensor& tensor, bool fnp);

namespace conversion {

// A dense input of one or three dimensions as the events the program takes
// (FNP events for an FnpEvents program, CNP events otherwise);
// std::runtime_error "Sparse can only be 1D or 3D" for other ranks.
std::unique_ptr<DmaEvents> to_sparse(const Dense& input, const ProgramInfo& info);
// The tensor itself when it is an event tensor of any kind, else null.
const DmaEvents* as_sparse(const Tensor& tensor);
// The tensor itself when it is dense, else null.
const Dense* as_dense(const Tensor& tensor);
// A new zero-filled row-major tensor holding the events' values.
std::unique_ptr<Dense> to_dense(const Sparse& events);

}  // namespace conversion
}  // namespace lumeq
