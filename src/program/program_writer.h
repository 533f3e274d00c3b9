// Writes the program buffer of a hardware sequence: records into the data
// part as they come, then the information part with the span of every track.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "model/shape.h"
#include "program/program_record.h"
#include "program/skipdma_tracks.h"
#include "schemas/program_generated.h"

namespace lumeq {

class Layer;

// A record written into the data part.
struct SerializedRecord {
  uint8_t track_count = 0;     // NP tracks of the record, modulo 256
  uint32_t record_offset = 0;  // of its fb::Record table in the data builder
};

namespace program {

// The input, output and loading values stored in the information part.
struct ProgramValues {
  std::string version;
  Shape input_shape;
  Shape output_shape;
  fb::IoType inputs_type = fb::IoType_Dense;
  fb::IoType outputs_type = fb::IoType_Dense;
  uint8_t output_bits = 0;
  bool activation_enabled = false;
  uint32_t dense_input_window_width = 0;
  uint32_t dense_input_window_height = 0;
  std::vector<int32_t> output_shift;
  std::vector<float> output_scales;
  uint8_t number_of_descriptors_per_pass = 0;
  uint8_t input_bits = 0;
  bool input_sign = false;
  bool input_channels_first = false;
  std::vector<float> input_scales;
  std::vector<uint8_t> input_zero_points;
  bool anomaly_detection = false;
};

class ProgramWriter {
 public:
  ProgramWriter();
  ProgramWriter(const ProgramWriter&) = delete;
  ProgramWriter& operator=(const ProgramWriter&) = delete;
  virtual ~ProgramWriter();

  // The device's hardware version; a later call replaces it.
  void serialize_version(const HwVersion& version);
  // When true, the program carries the dummy descriptor header that pads the
  // descriptors of a multi-pass program.
  void record_dummy_desc_hdr(bool record);
  // Writes a record into the data part, in no pass; returns its offset.
  uint32_t serialize_record(const Record& record);
  // Closes the pass in progress (possibly without records).
  void finalize_pass();

  // Records handed over by a recorder; each is written and released at
  // once. A null record throws std::runtime_error.
  uint32_t add_scc_record(std::unique_ptr<Record> record);  // returns 1
  SerializedRecord write_layer_record(std::unique_ptr<Record> record);
  uint8_t add_layer_record(std::unique_ptr<Record> record);
  // Writes the three learning records of the NP at `position`; a later call
  // replaces the learning layer. Returns the tracks of the registers with
  // learning disabled plus those of the weights, modulo 256.
  uint8_t add_learning_records(LearnRecordsPtr records, const hw::Ident& position);
  void add_epg_registers(const std::vector<fb::RegisterValue>& registers);
  void add_epg_registers(const std::vector<std::pair<uint32_t, uint32_t>>& registers);

  // Writes the program buffer into `*program`: the information part, then
  // the data part. `passes` holds the skip-DMA channels of every pass that
  // was finalized, in order. Called once: the writer takes no more records
  // afterwards.
  void finalize(const ProgramValues& values, const std::vector<PassSkipDmaTracks>& passes,
                std::vector<uint8_t>* program);

 protected:
  // Appends a written record to the pass in progress.
  void add_to_pass(uint32_t record_offset) { pass_records_.push_back(record_offset); }
  // Runs a recorder call; any std::exception it throws becomes the failed
  // mapping status of `layer` ("Error: {}."), thrown as std::runtime_error.
  template <typename F>
  static auto call_recorder(const Layer& layer, F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const std::exception& e) {
      fail_layer(layer, e.what());
    }
  }
  // Throws std::runtime_error naming `what` when a recorder returned nothing.
  template <typename T>
  static T checked(T result, const char* what) {
    if (!result) {
      refuse_missing(what);
    }
    return result;
  }

 private:
  // Throws std::runtime_error once finalize has given up the data builder.
  void check_open() const;
  [[noreturn]] static void fail_layer(const Layer& layer, const char* what);
  [[noreturn]] static void refuse_missing(const char* what);
  flatbuffers::Offset<fb::LearningLayerInfo> learning_layer_info(const fb::Program& program, const uint8_t* data);

  std::unique_ptr<flatbuffers::FlatBufferBuilder> data_builder_;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> info_builder_;
  std::optional<uint32_t> device_version_offset_;
  uint32_t learning_records_offset_ = 0;
  std::vector<uint32_t> pass_offsets_;
  std::vector<uint32_t> pass_records_;
  std::vector<fb::RegisterValue> epg_list_;
  uint64_t dummy_desc_hdr_words_ = 0;
  bool finalized_ = false;
};

}  // namespace program
}  // namespace lumeq
