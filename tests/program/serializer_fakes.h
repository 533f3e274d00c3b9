// Recorders and layer mappings that hand the serializer small, recognisable
// records.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/layer.h"
#include "model/layer_impl.h"
#include "program/program_record.h"
#include "program/skipdma_tracks.h"

namespace lumeq {
namespace program_test {

// The mapping facts the serializer reads of a layer.
struct FakeMapping : Layer::Mapping {
  // Stands in for the serializer's three template parameters. FakeMappingReads reads the mapping
  // facts from a FakeMapping that map_layer attached to a layer. FakeLayerRecorder and
  // FakeIoRecorder return Records built from FakeRecord with fixed words, and log their arguments
  // so tests can inspect them. Tests fill the public fields before constructing the serializer.
  std::vector<hw::Ident> components;
  uint8_t virtual_layer_index = 0;
  uint8_t pass_link_index = 0;
  program::LayerSkipDmaChannels channels;
};

struct FakeMappingReads {
  static FakeMapping& of(const Layer& layer) {
    // The cast fails for a layer with no mapping, or with a mapping of another type; both cases
    // throw.
    auto mapping = std::dynamic_pointer_cast<const FakeMapping>(layer.mapping());
    if (!mapping) {
      throw std::runtime_error("no mapping");
    }
    // The object was created non-const by map_layer, so writing through this reference, as
    // set_virtual_layer_index does, is defined.
    return const_cast<FakeMapping&>(*mapping);
  }
  static program::LayerSkipDmaChannels skipdma_channels(const Layer& layer) { return of(layer).channels; }
  // at(0) throws std::out_of_range on an empty list.
  static hw::Ident first_component(const Layer& layer) { return of(layer).components.at(0); }
  static uint8_t virtual_layer_index(const Layer& layer) { return of(layer).virtual_layer_index; }
  static void set_virtual_layer_index(Layer& layer, uint8_t index) { of(layer).virtual_layer_index = index; }
  static uint8_t pass_link_index(const Layer& layer) { return of(layer).pass_link_index; }
};

inline std::shared_ptr<FakeMapping> map_layer(Layer& layer) {
  auto mapping = std::make_shared<FakeMapping>();
  // The layer must be a LayerImpl, or the reference cast throws std::bad_cast; the returned
  // pointer lets tests edit the mapping after attaching it.
  dynamic_cast<LayerImpl&>(layer).set_mapping(mapping);
  return mapping;
}

// A track of `count` words counting up from `first`.
inline std::vector<uint32_t> counting(uint32_t first, size_t count) {
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    words[i] = first + static_cast<uint32_t>(i);
  }
  return words;
}

// The tracks a recorder returns for one call.
struct FakeRecord {
  std::vector<std::vector<uint32_t>> tracks;
  std::vector<uint32_t> fnp2_words;  // an FNP2 filters track when not empty
  hw::Ident fnp2_ident{1, 1, 1, 0};

  // Every record gets the same hardware version.
  std::unique_ptr<program::Record> make() const {
    auto record = program::new_record(HwVersion{0xBC, 0xA2, 1, 0});
    for (const auto& words : tracks) {
      // Tracks are built straight from the words, bypassing append, so no block headers are added
      // and read-back spans equal the given words.
      record->tracks.push_back(program::NpTrack{words});
    }
    if (!fnp2_words.empty()) {
      record->add_fnp2_filters_track(fnp2_ident, fnp2_words);
    }
    return record;
  }
};

struct RecordLayerCall {
  std::string layer;
  std::string first_layer;
  std::string next_layer;
  bool ib_spikes, ends_pass;
  std::vector<hw::Ident> excluded_nps;
  bool unused_nps, next_np_format;
  // The value is read during the call, so the temporary index is what gets logged.
  uint8_t virtual_layer_index;  // of the layer's mapping during the call
};

class FakeLayerRecorder {
 public:
  std::map<std::string, FakeRecord> records;          // by layer name
  std::map<std::string, FakeRecord> unused_records;   // by layer name, for unused NPs
  FakeRecord learning_on, learning_off, learning_weights;
  uint32_t fnp_sram_words = 0;
  std::string failing_layer;  // record_layer throws std::invalid_argument "bad" for it
  // Mutable, because the recorder methods are const and still log.
  mutable std::vector<RecordLayerCall> calls;

  std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer& first_layer,
                                                std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                bool next_np_format) const {
    // The check comes before logging, so a failing call leaves no entry in calls.
    if (layer.get_name() == failing_layer) {
      throw std::invalid_argument("bad");
    }
    calls.push_back({layer.get_name(), first_layer.get_name(), next_layer ? next_layer->get_name() : "", ib_spikes,
                     ends_pass, excluded_nps, unused_nps, next_np_format,
                     FakeMappingReads::virtual_layer_index(layer)});
    // at() throws std::out_of_range for a layer name with no entry.
    return (unused_nps ? unused_records : records).at(layer.get_name()).make();
  }

  program::LearnRecordsPtr record_learning_layer(const Layer& layer, bool) const {
    if (layer.get_name() == failing_layer) {
      throw std::runtime_error("no learning here");
    }
    program::LearnRecordsPtr result;
    result.registers_learning_on = learning_on.make();
    result.registers_learning_off = learning_off.make();
    result.weights = learning_weights.make();
    result.fnp_sram_words = fnp_sram_words;
    return result;
  }
};

class FakeIoRecorder {
 public:
  FakeRecord scc{{counting(0x5CC0, 3)}};
  std::vector<std::pair<uint32_t, uint32_t>> epg;
  mutable std::vector<Shape> scc_shapes;

  std::unique_ptr<program::Record> record_scc(bool, bool, bool, bool, bool, Shape input, Shape output) const {
    // Only the two shapes are kept; the flags are ignored.
    scc_shapes = {input, output};
    return scc.make();
  }
  std::unique_ptr<std::vector<std::pair<uint32_t, uint32_t>>> record_epg(const Layer&, uint8_t, uint8_t, uint8_t,
                                                                         bool, bool, bool) const {
    // Each call returns a fresh copy of the configured register pairs.
    return std::make_unique<std::vector<std::pair<uint32_t, uint32_t>>>(epg);
  }
};

}  // namespace program_test
}  // namespace lumeq
