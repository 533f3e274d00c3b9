#pragma once

#include "mapping/io_recorder.h"

namespace lumeq {

class Device;

namespace v2 {

// The second generation's program input and output: the SCC record (three
// HRC register words describing the input and output) and the six EPG
// register writes. Inputs and outputs are always dense.
class IoRecorderImpl : public IoRecorder {
 public:
  explicit IoRecorderImpl(const Device& device) : device_(device) {}

  // Panics with the field overflow message when the input channels do not
  // fit 18 bits or the output's height x channels does not fit 20 bits.
  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool dense_input, bool output_on_hrc,
                                              bool dense_output, bool output_8bit, Shape input_shape,
                                              Shape output_shape) const override;
  std::unique_ptr<EpgList> record_epg(const Layer& layer, uint8_t min_column, uint8_t max_column,
                                      uint8_t entry_value, bool output_on_hrc, bool multi_pass,
                                      bool dense_input) const override;
  fb::IoType get_input_type(const Layer& layer) const override;
  fb::IoType get_output_type(const Layer& layer, fb::IoType inputs_type) const override;

 private:
  const Device& device_;
};

}  // namespace v2
}  // namespace lumeq
