// Mapped first-generation layers and the blocks of their program records,
// for the recorder tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/config_header.h"
#include "common/program_decoder.h"
#include "mapping/fake_device.h"
#include "mapping/layer_mapping.h"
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

// One configuration block as a recorder adds it: destination, target,
// address, and its exact words or a check of them.
struct Block {
  hw::Ident ident;
  dma::Target target;
  uint16_t address;
  std::vector<uint32_t> words;
  std::function<void(const std::vector<uint32_t>&)> check = nullptr;
};

// Expects the record to hold one track per list of blocks, each block
// behind its header (word 0 from the header table, word 1 the size and
// address).
inline void expect_tracks(const program::Record& record, const std::vector<std::vector<Block>>& tracks) {
  ASSERT_EQ(record.tracks.size(), tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    const auto blocks = decoded::decode_track(record.tracks[t].words);
    ASSERT_EQ(blocks.size(), tracks[t].size()) << "track " << t;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const Block& e = tracks[t][b];
      SCOPED_TRACE("track " + std::to_string(t) + " block " + std::to_string(b));
      EXPECT_EQ(blocks[b].header[0], testing::header0(e.ident, e.target));
      EXPECT_EQ(blocks[b].header[1], static_cast<uint32_t>(blocks[b].payload.size()) << 16 | e.address);
      if (e.check) {
        e.check(blocks[b].payload);
      } else {
        EXPECT_EQ(blocks[b].payload, e.words);
      }
    }
  }
}

}  // namespace v1test
}  // namespace lumeq
