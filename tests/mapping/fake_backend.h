// Per-generation fakes that let the hardware backend run end to end: a
// checker that refuses chosen layer types, recorders that hand back small
// records naming the layer they were made for, and the registry entry of
// the hardware backend swapped for one built over them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_ip.h"
#include "mapping/hardware_backend.h"
#include "mapping/layer_mapping.h"
#include "model/backends.h"
#include "program/program_record.h"

namespace lumeq {
namespace testing {

class RefusingChecker : public FakeChecker {
 public:
  using FakeChecker::FakeChecker;
  std::set<LayerType> refused;
  std::set<std::string> refused_run_ends;  // layers that may not end a run

  MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator,
                                     std::vector<std::shared_ptr<Layer>>::const_iterator last,
                                     HwVersion) const override {
    const Layer& end = **(last - 1);
    if (refused_run_ends.count(end.get_name())) {
      return MappingStatus::layer_error(end, "Cannot end a run here.");
    }
    return MappingStatus::success();
  }
  MappingStatus check_layer_compatibility(const Layer& layer, const Layer*, HwVersion) const override {
    if (refused.count(layer.params()->layer_type())) {
      return MappingStatus::layer_error(layer, "Refused by the fake checker.");
    }
    return MappingStatus::success();
  }
};

// One call of record_layer as the recorder saw it.
struct RecordedLayer {
  std::string layer;
  std::string next_pass_first;
  bool first_of_later_pass, last_of_earlier_pass, unused_nps;
  size_t idents;
  uint8_t layer_index;  // of the layer's mapping during the call
};

// Everything the fakes of one mapping call share with the test.
struct FakeIpState {
  std::set<LayerType> refused;
  std::set<std::string> refused_run_ends;
  size_t tracks_per_layer = 1;
  std::string failing_layer;  // record_layer throws for it
  std::vector<RecordedLayer> calls;
};

// A record of `tracks` one-word tracks, the word naming the layer.
inline std::unique_ptr<program::Record> small_record(const std::string& name, size_t tracks) {
  auto record = program::new_record(Proto_v2);
  for (size_t t = 0; t < tracks; ++t) {
    record->tracks.push_back(program::NpTrack{{static_cast<uint32_t>(0xA0000 + name.size() * 16 + t)}});
  }
  return record;
}

class FakeLayerRecorder : public LayerRecorder {
 public:
  explicit FakeLayerRecorder(FakeIpState* state) : state_(state) {}

  std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer&, std::shared_ptr<Layer> next,
                                                bool first_of_later_pass, bool last_of_earlier_pass,
                                                const std::vector<hw::Ident>& idents, bool unused_nps,
                                                bool) const override {
    if (layer.get_name() == state_->failing_layer) {
      throw std::runtime_error("no registers for this layer");
    }
    state_->calls.push_back({layer.get_name(), next ? next->get_name() : "", first_of_later_pass,
                             last_of_earlier_pass, unused_nps, idents.size(),
                             LayerMappingReads::virtual_layer_index(layer)});
    return small_record(layer.get_name(), unused_nps ? 1 : state_->tracks_per_layer);
  }
  program::LearnRecordsPtr record_learning_layer(const Layer&, bool) const override {
    throw std::runtime_error("Learning not implemented on the fake.");
  }
  void sync_learning_vars(std::shared_ptr<Layer>) const override {}

 private:
  FakeIpState* state_;
};

class FakeProgramIo : public FakeIoRecorder {
 public:
  using FakeIoRecorder::FakeIoRecorder;
  std::unique_ptr<program::Record> record_scc(bool, bool, bool, bool, bool, Shape, Shape) const override {
    return small_record("SCC", 1);
  }
};

inline IpImplementations fake_implementations(FakeIpState* state) {
  IpImplementations impl;
  impl.make_checker = [state](const Device* device, const HardwareConstraints* constraints) {
    auto checker = std::make_unique<RefusingChecker>(constraints, device);
    checker->refused = state->refused;
    checker->refused_run_ends = state->refused_run_ends;
    return checker;
  };
  impl.make_memory_sizer = [] { return std::make_unique<FakeSizer>(); };
  impl.make_io_recorder = [](const Device* device) { return std::make_unique<FakeProgramIo>(device); };
  impl.make_layer_recorder = [state](const Device*, const HardwareConstraints*) {
    return std::make_unique<FakeLayerRecorder>(state);
  };
  return impl;
}

// While it lives, the registry's hardware backend maps with the fakes.
class ScopedFakeHardware {
 public:
  ScopedFakeHardware() : saved_(get_backend(BackendType::Hardware)) {
    get_backends()[BackendType::Hardware] =
        std::make_shared<HardwareBackend>([this](IpVersion) { return fake_implementations(&state); });
  }
  ~ScopedFakeHardware() { get_backends()[BackendType::Hardware] = saved_; }
  ScopedFakeHardware(const ScopedFakeHardware&) = delete;
  ScopedFakeHardware& operator=(const ScopedFakeHardware&) = delete;

  FakeIpState state;

 private:
  std::shared_ptr<Backend> saved_;
};

}  // namespace testing
}  // namespace lumeq
