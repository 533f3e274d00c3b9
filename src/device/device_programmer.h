// Walks a program for one operation on a device: loading it through the
// configuration engine (one pass or several), unloading what loading kept in
// device memory, switching the learning layer and reaching its memory.
#pragma once

#include <cstdint>
#include <utility>

#include "device/multi_pass_memory.h"
#include "program/program_info.h"

namespace lumeq {

class HardwareDeviceImpl;

class DeviceProgrammer {
 public:
  // Both borrowed for the operation; the programmer keeps no state.
  DeviceProgrammer(const ProgramInfo& info, HardwareDeviceImpl* device) : info_(&info), device_(device) {}

  // {host words of the track, or null when the data lies on the device;
  // device address}. Host tracks are copied and tracked under their words.
  std::pair<const void*, uint32_t> write_on_device_if_required(const fb::TrackSpan& span);
  // The device address of the data word at `offset`.
  uint32_t get_address_from_offset(uint32_t offset) const;
  // Queues one configuration block; with `wait`, waits for it and releases
  // its device copy. Returns the ring slot used.
  uint32_t program_track(const fb::TrackSpan& span, bool wait);
  // Every NP track of the record, then its FNP2 filters placed in device
  // memory; returns the ring slot of the last track (0 without one).
  uint32_t program_record(const fb::RecordSpans& record, bool wait);
  void program_single_pass();
  // Queues exactly descriptors-per-pass descriptors for every pass (fillers
  // complete each pass). A pass that needs more is refused before anything
  // is queued.
  void program_multi_pass(MultiPassMemory* memory);
  // Releases the device copies programming kept, newest first.
  void unprogram();
  void configure_learning_mode_single_pass(bool on);
  // Rewrites the learning descriptor of the replayed ring in place.
  void configure_learning_mode_multi_pass(const MultiPassMemory& memory, bool on);
  // A learning image: the two-word configuration header, then the payload.
  void update_learn_memory(const uint32_t* words);
  void get_learn_memory(uint32_t* out);

 private:
  bool multi_pass() const { return info_->number_of_passes() > 1; }
  bool external_data() const { return info_->program_data() == nullptr; }
  const void* host_words(uint32_t offset) const { return info_->program_data() + offset; }
  void release(const fb::TrackSpan& span);
  void release_record(const fb::RecordSpans& record);
  const fb::LearningLayerInfo& learning(const char* missing_message) const;
  void check_pass_sizes() const;

  const ProgramInfo* info_;
  HardwareDeviceImpl* device_;
};

// Writes the program's register list into the EPG window.
void play_epg(HardwareDeviceImpl* device, const ProgramInfo& info);
// TOP_CONTROL multi-pass bit on or off (its companion bit cleared).
void toggle_multi_pass(HardwareDeviceImpl* device, bool on);

}  // namespace lumeq
