#pragma once

#include "mapping/io_recorder.h"

namespace lumeq {

class Device;

namespace wisp {

// The Wisp edition has no SCC or EPG program: empty records, dense inputs
// and outputs.
class IoRecorderImpl : public IoRecorder {
 public:
  explicit IoRecorderImpl(const Device& device) : device_(device) {}

  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_dense, bool hrc_only, bool output_dense,
                                              bool small_output, Shape input, Shape output) const override;
  std::unique_ptr<EpgList> record_epg(const Layer& first, uint8_t low_column, uint8_t high_column, uint8_t count,
                                      bool hrc_only, bool several_passes, bool input_dense) const override;
  fb::IoType get_input_type(const Layer& first) const override;
  fb::IoType get_output_type(const Layer& last, fb::IoType input_type) const override;

 private:
  const Device& device_;
};

}  // namespace wisp
}  // namespace lumeq
