// Mapped first-generation layers and the blocks of their program records,
// for the recorder tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mapping/fake_device.h"
#include "mapping/layer_mapping.h"
#include "program/dma_config_ops.h"
#include "program/program_record.h"

namespace lumeq {
namespace v1test {

// A first-generation device without hardware whose configuration DMA sits
// at `dma_conf`.
inline testing::FakeDevice v1_device(HwVersion version = KX400_v1, const hw::Ident& dma_conf = {}) {
  return testing::FakeDevice(version, Mesh(IpVersion::v1, {}, dma_conf, {}, {}));
}

// Gives `layer` a hardware mapping on `components`, number `index` in its
// pass, its output going to the layer numbered `routing`.
inline LayerMapping& map_layer(Layer& layer, const std::vector<hw::Component>& components, uint8_t index = 1,
                               uint8_t routing = LayerMapping::kNoIndex) {
  auto mapping = std::make_shared<LayerMapping>(index);
  *mapping->components = components;
  mapping->output_layer_index = routing;
  LayerMapping& ref = *mapping;
  set_layer_mapping(layer, mapping);
  return ref;
}

// One configuration block as a recorder adds it.
struct Block {
  hw::Ident ident;
  dma::Target target;
  uint16_t address;
  std::vector<uint32_t> words;
};

// The words of a track holding these blocks, each behind its header.
inline std::vector<uint32_t> track_of(const std::vector<Block>& blocks) {
  std::vector<uint32_t> words;
  for (const Block& b : blocks) {
    uint32_t header[2];
    dma::format_config_header(header, b.ident, b.target, static_cast<uint32_t>(b.words.size()), b.address, false);
    words.insert(words.end(), header, header + 2);
    words.insert(words.end(), b.words.begin(), b.words.end());
  }
  return words;
}

// Expects the record to hold one track per list of blocks.
inline void expect_tracks(const program::Record& record, const std::vector<std::vector<Block>>& tracks) {
  ASSERT_EQ(record.tracks.size(), tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    EXPECT_EQ(record.tracks[t].words, track_of(tracks[t])) << "track " << t;
  }
}

}  // namespace v1test
}  // namespace lumeq
