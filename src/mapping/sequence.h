// The run of layers a backend took over when a model was mapped, divided in
// passes, and the interface through which the model runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapping/backend_type.h"
#include "mapping/byte_view.h"
#include "model/tensor.h"

namespace lumeq {

class Layer;

class Sequence {
 public:
  // The layers of one pass, in mapping order. A hardware pass derives from it.
  class Pass {
   public:
    virtual ~Pass() = default;
    std::vector<std::shared_ptr<Layer>> layers;
  };

  // A program split in two views into the sequence's own program bytes: the
  // length word with the information table that follows it, then the data
  // that configures the neural processors.
  struct ProgramParts {
    ByteView program_info;
    ByteView program_data;
  };

  virtual ~Sequence() = default;

  // In execution order; never empty.
  virtual const std::vector<std::shared_ptr<Pass>>& passes() const = 0;
  virtual BackendType backend() const = 0;
  // The whole program; empty for a sequence without one (software).
  virtual ByteView program() const = 0;
  virtual ProgramParts program_parts() const = 0;
  // "SW/" or "HW/", the first layer's name and, when the sequence holds
  // several layers, "-" and the last layer's name.
  virtual std::string name() const = 0;
};

class ForwardableSequence : public Sequence {
 public:
  // One output per input sample, in input order. With labels (not null) the
  // learning rule of the sequence's learning layer also runs, one label per
  // sample, and the learned variables are in the layers on return.
  virtual std::vector<std::shared_ptr<const Tensor>> forward_samples(
      const std::vector<std::shared_ptr<const Tensor>>& inputs, const std::vector<int>* labels) = 0;
};

// Splits a program buffer after its information part: the little-endian
// 32-bit length L at its start and L more bytes. Nothing is copied; an empty
// program gives two empty views. Throws std::invalid_argument when the buffer
// is shorter than its information part says.
Sequence::ProgramParts split_program(ByteView program);

// The name() of a sequence: prefix + first, then "-" + last when the
// sequence holds more than one layer.
std::string sequence_name(const std::string& prefix, const std::string& first_layer, const std::string& last_layer,
                          size_t layer_count);

}  // namespace lumeq
