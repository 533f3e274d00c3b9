// Deep residual models, and the check that their skip-connection numbers
// stay distinct wherever the program tells them apart.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "layer_graph.h"
#include "mapping/layer_mapping.h"
#include "mapping/sequence.h"

namespace lumeq {
namespace testing {

// I (4x4x4) -> C0 -> `blocks` residual blocks (three 1x1 Conv2D, then an Add
// of the third and the block input) -> End.
inline void residual_chain(Graph* g, int blocks) {
  g->add(LayerType::InputData, input_params(4, 4, 4), "I");
  std::string block_input = g->add(LayerType::Conv2D, conv_params(4, 1), "C0")->get_name();
  for (int k = 0; k < blocks; ++k) {
    std::string last = block_input;
    for (int c = 0; c < 3; ++c) {
      last = g->add(LayerType::Conv2D, conv_params(4, 1), "C" + std::to_string(k) + "_" + std::to_string(c), {last})
                 ->get_name();
    }
    block_input = g->add(LayerType::Add, add_params(), "A" + std::to_string(k), {last, block_input})->get_name();
  }
  g->add(LayerType::Conv2D, conv_params(4, 1), "End");
}

// Each store channel of a sequence, and each merge number of a pass, names
// one layer.
inline void expect_no_skip_number_twice(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  for (const auto& sequence : sequences) {
    std::set<int> channels;
    for (const auto& pass : sequence->passes()) {
      std::set<int> merges;
      for (const auto& layer : pass->layers) {
        const auto* mapping = dynamic_cast<const LayerMapping*>(layer->mapping().get());
        if (!mapping) {
          continue;
        }
        if (mapping->skipdma_store_info) {
          EXPECT_TRUE(channels.insert(mapping->skipdma_store_info->channel).second) << layer->get_name();
        }
        if (mapping->skipdma_store_dual_output_info) {
          EXPECT_TRUE(channels.insert(mapping->skipdma_store_dual_output_info->channel).second) << layer->get_name();
        }
        if (mapping->merge_info) {
          EXPECT_TRUE(merges.insert(mapping->merge_info->layer_index).second) << layer->get_name();
        }
      }
    }
  }
}

}  // namespace testing
}  // namespace lumeq
