// How data enters and leaves a first-generation mesh: the encodings of a
// program's input and output, the SCC words on the HRC identifier and the
// EPG register list.
#pragma once

#include <cstdint>
#include <memory>

#include "mapping/io_recorder.h"

namespace lumeq {

class Device;

namespace v1 {

// True when the layer runs on an FNP, its first inbound layer cannot run on
// a CNP and its input is 1 x 1 spatially: its input arrives as FNP events.
bool expect_fnp_input(const Layer& layer);

class IoRecorderImpl : public IoRecorder {
 public:
  explicit IoRecorderImpl(const Device& device) : device_(device) {}

  // The SCC record: the input/output word (address 4), the input channels
  // with a dense input (address 64) and the output size with a dense
  // output (address 68). `output_8bit` is not read on this generation.
  // Panics with the field overflow message for channels beyond 18 bits, or
  // output channels beyond 11 bits or channels x height beyond 20 bits.
  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_dense, bool output_on_hrc,
                                              bool output_dense, bool output_8bit, Shape input,
                                              Shape output) const override;
  // The six EPG register writes. `output_on_hrc` is not read on this
  // generation.
  std::unique_ptr<EpgList> record_epg(const Layer& layer, uint8_t first_entry, uint8_t last_entry, uint8_t third,
                                      bool output_on_hrc, bool multi_pass, bool input_dense) const override;
  // Throw std::runtime_error "Unsupported layer type." for a layer other
  // than an InputConvolutional, FullyConnected, Convolutional or
  // SeparableConvolutional one.
  fb::IoType get_input_type(const Layer& first) const override;
  fb::IoType get_output_type(const Layer& last, fb::IoType input_type) const override;

 private:
  const Device& device_;
};

}  // namespace v1
}  // namespace lumeq
