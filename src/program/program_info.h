// Read-only view of a program buffer: the verified information part, and
// where the data part lies (host memory or a device address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mapping/hw_version.h"
#include "mapping/np_info.h"
#include "model/shape.h"
#include "schemas/program_generated.h"

namespace lumeq {

// Values stored in a program buffer; valid as long as the buffer.
template <typename T>
struct ValueView {
  const T* data = nullptr;
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const T* begin() const { return data; }
  const T* end() const { return data + count; }
  const T& operator[](size_t i) const { return data[i]; }
  std::vector<T> to_vector() const { return {begin(), end()}; }
};

class ProgramInfo {
 public:
  // One skip-DMA channel of a pass.
  struct SkipDmaInfoTrack {
    np::Info info;  // the channel's ident and SKIP_DMA_STORE or SKIP_DMA_LOAD
    bool tnp_b = false;
    uint8_t cont_size = 0;
    uint8_t skip_id = 0;
    uint32_t buffer_words = 0;
  };

  // An empty view: is_valid() is false.
  ProgramInfo() = default;
  // Verifies the information part of `buffer`; the data part is at
  // `program_data_address` on the device. Nothing beyond `length` bytes is
  // read. Panics "Program is null", "Unable to parse program info" or
  // "Program version [%s] does not match library version [%s]".
  // A buffer that does not start on an 8-byte boundary is read from an
  // aligned copy of its `length` bytes, which the view (and its copies)
  // keeps; every pointer it hands out then points into that copy.
  ProgramInfo(const uint8_t* buffer, size_t length, uint32_t program_data_address);
  // The same for a whole program in host memory: the data part must follow
  // the information part within `length` bytes, and every track span must
  // lie inside it.
  ProgramInfo(const uint8_t* buffer, size_t length);

  bool is_valid() const { return info_ != nullptr; }

  const uint8_t* program_data() const { return program_data_; }
  uint64_t program_data_size() const { return program_data_size_; }
  uint32_t program_data_address() const { return program_data_address_; }

  HwVersion device_version() const;
  // Three-dimensional shapes from the first three stored dimensions.
  Shape input_dims() const;
  Shape output_dims() const;
  fb::IoType inputs_type() const;
  fb::IoType outputs_type() const;
  bool input_is_dense() const { return inputs_type() == fb::IoType_Dense; }
  bool output_is_dense() const { return outputs_type() == fb::IoType_Dense; }
  bool activation_enabled() const;
  bool input_sign() const;
  bool input_channels_first() const;
  bool anomaly_detection() const;
  uint32_t dense_input_window_width() const;
  uint32_t dense_input_window_height() const;
  uint8_t input_bits() const;
  uint8_t output_bits() const;
  uint8_t number_of_descriptors_per_pass() const;
  ValueView<float> input_scales() const;
  ValueView<float> output_scales() const;
  ValueView<uint8_t> input_zero_points() const;
  ValueView<int32_t> output_shift() const;
  // Empty when the program writes no EPG register.
  ValueView<fb::RegisterValue> epg_registers() const;
  // Offset and length of the dummy descriptor header in the data part.
  fb::TrackSpan dummy_desc_hdr_span() const;

  uint32_t number_of_passes() const;
  // The track spans of every record of a pass (throws std::out_of_range for
  // a pass index at or beyond number_of_passes()).
  const fb::PassSpans& pass(uint32_t index) const;
  std::vector<SkipDmaInfoTrack> skipdma_store_track(uint32_t pass) const;
  std::vector<SkipDmaInfoTrack> skipdma_load_track(uint32_t pass) const;

  bool can_learn() const;
  // Null when the program has no learning layer.
  const fb::LearningLayerInfo* learning_layer_info() const;
  bool learning_on_fnp3() const;
  uint32_t learn_weights_word_size() const;

  uint32_t number_of_program_descriptors_required() const;
  uint32_t number_of_extra_program_descriptors_required() const;
  // Device memory, in bytes, of the tracks that are sent from device memory.
  uint64_t program_data_required_memory() const;
  // Device memory, in bytes, of the FNP2 filters kept on the device.
  uint64_t fnp2_required_memory() const;

 private:
  const fb::ProgramInfo& table() const;
  // `buffer`, or an aligned copy of its `length` bytes kept in
  // aligned_copy_ when it is misaligned for the table's widest scalar.
  const uint8_t* aligned(const uint8_t* buffer, size_t length);

  std::shared_ptr<const std::vector<uint64_t>> aligned_copy_;

  const uint8_t* program_data_ = nullptr;
  uint64_t program_data_size_ = 0;
  uint32_t program_data_address_ = 0;
  const fb::ProgramInfo* info_ = nullptr;
};

}  // namespace lumeq
