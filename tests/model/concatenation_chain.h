// The model whose buffer holds the most tables for its layers, written by
// the library's own writer: a chain of Concatenate layers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "model/layer_params.h"
#include "model/model.h"

namespace lumeq {

// InputData "in" of one unsigned 8-bit value, then `count` Concatenates,
// the layers of the fewest tables: 4 each (the record, its parameter table,
// its dictionary and the dictionary's layer type entry), beside the 9 of
// the InputData (its record, parameter table, dictionary and 6 entries) and
// the model's 1. The first is fed twice by "in", each other by the one
// before and the first: the last of n outputs 2n channels.
inline std::unique_ptr<Model> concatenation_chain(size_t count) {
  const auto create = [](LayerType type, const std::map<std::string, int>& entries, const std::string& name) {
    const auto params = LayerParams::create(type, entries);
    return Layer::create(params.get(), name);
  };
  auto model = Model::create();
  model->add(create(LayerType::InputData,
                    {{"input_bits", 8}, {"input_width", 1}, {"input_height", 1}, {"input_channels", 1},
                     {"input_signed", 0}},
                    "in"));
  for (size_t n = 0; n < count; ++n) {
    const auto previous = model->get_layer(n);
    model->add(create(LayerType::Concatenate, {}, ""), {previous, n == 0 ? previous : model->get_layer(1)});
  }
  return model;
}

}  // namespace lumeq
