#pragma once

#include <cstdint>
#include <memory>

#include "mapping/program_types.h"
#include "model/shape.h"

namespace lumeq {

class Layer;

// The input/output set-up of a program on one IP generation. A recorder
// reports failure by throwing.
class IoRecorder {
 public:
  IoRecorder() = default;
  IoRecorder(const IoRecorder&) = delete;
  IoRecorder& operator=(const IoRecorder&) = delete;
  virtual ~IoRecorder() = default;

  // The program's input/output (SCC) configuration.
  virtual std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_dense, bool hrc_only,
                                                      bool output_dense, bool small_output, Shape input,
                                                      Shape output) const = 0;
  // The EPG register writes (fb::RegisterValue, complete in
  // "schemas/program_generated.h"); `low_column` and `high_column` bound
  // the mesh columns on which the inputs of the sequence's passes enter.
  virtual std::unique_ptr<EpgList> record_epg(const Layer& first, uint8_t low_column, uint8_t high_column,
                                              uint8_t count, bool hrc_only, bool several_passes,
                                              bool input_dense) const = 0;
  virtual fb::IoType get_input_type(const Layer& first) const = 0;
  virtual fb::IoType get_output_type(const Layer& last, fb::IoType input_type) const = 0;
};

}  // namespace lumeq
