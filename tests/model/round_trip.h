// A model against the one read back from its buffer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/model.h"

namespace lumeq {
namespace round_trip {

inline std::vector<std::string> inbound_names(const Layer& layer) {
  std::vector<std::string> names;
  for (const auto& inbound : layer.inbound_layers()) {
    names.push_back(inbound->get_name());
  }
  return names;
}

inline std::unique_ptr<Model> read_back(const std::vector<uint8_t>& bytes) {
  return Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Same layers in the same order, with the same names, parameters, inbound
// layers and variables, and the same learning parameters.
inline void expect_same_model(const Model& read, const Model& written) {
  ASSERT_EQ(read.get_layer_count(), written.get_layer_count());
  for (size_t i = 0; i < written.get_layer_count(); ++i) {
    const auto a = read.get_layer(i);
    const auto b = written.get_layer(i);
    SCOPED_TRACE(b->get_name());
    EXPECT_EQ(a->get_name(), b->get_name());
    EXPECT_TRUE(*a->params() == *b->params());
    EXPECT_EQ(inbound_names(*a), inbound_names(*b));
    EXPECT_EQ(a->variables().names(), b->variables().names());
    for (const auto& name : b->variables().names()) {
      EXPECT_TRUE(*a->variables().get(name) == *b->variables().get(name)) << name;
    }
  }
  ASSERT_EQ(read.learning() != nullptr, written.learning() != nullptr);
  if (written.learning()) {
    EXPECT_TRUE(*read.learning() == *written.learning());
  }
}

}  // namespace round_trip
}  // namespace lumeq
