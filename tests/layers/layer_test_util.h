// Helpers of the layer catalogue tests: making layers, chaining them through
// the layer base and comparing their variables.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layers/api.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace testing_util {

using Params = std::map<std::string, int>;

inline std::shared_ptr<Layer> make(LayerType type, const Params& params, const std::string& name = "l") {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

// Links `layer` behind `inbounds` the way the model does, then builds it.
inline std::shared_ptr<Layer> link(const std::shared_ptr<Layer>& layer,
                                   const std::vector<std::shared_ptr<Layer>>& inbounds) {
  for (const auto& inbound : inbounds) {
    dynamic_cast<LayerImpl&>(*inbound).add_outbound(layer);
  }
  layer->build(inbounds);
  return layer;
}

inline std::shared_ptr<Layer> input_data(uint32_t w, uint32_t h, uint32_t c, int bits = 8, int is_signed = 0) {
  return link(make(LayerType::InputData, {{"input_bits", bits},
                                          {"input_width", static_cast<int>(w)},
                                          {"input_height", static_cast<int>(h)},
                                          {"input_channels", static_cast<int>(c)},
                                          {"input_signed", is_signed}},
                   "input"),
              {});
}

// Expects `f` to throw exactly E with the text `what`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, text: " << e.what() << "; expected: " << what;
  }
}

// A parameter table row: a change of a valid parameter set, and the
// exception it must raise (empty text: accepted).
struct Refusal {
  Params change;
  std::string error;
  bool runtime = false;  // std::runtime_error instead of std::invalid_argument
  std::vector<std::string> erase = {};
};

inline void expect_refusals(LayerType type, const Params& valid, const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    Params params = valid;
    for (const auto& entry : row.change) {
      params[entry.first] = entry.second;
    }
    for (const auto& key : row.erase) {
      params.erase(key);
    }
    SCOPED_TRACE(row.error.empty() ? "accepted" : row.error);
    if (row.error.empty()) {
      EXPECT_NO_THROW(make(type, params));
    } else if (row.runtime) {
      expect_error<std::runtime_error>([&] { make(type, params); }, row.error);
    } else {
      expect_error<std::invalid_argument>([&] { make(type, params); }, row.error);
    }
  }
}

struct VariableRow {
  std::string name;
  TensorType type;
  Shape shape;
  Dense::Layout layout = Dense::Layout::RowMajor;
};

// The layer holds exactly these variables.
inline void expect_variables(const Layer& layer, const std::vector<VariableRow>& rows) {
  std::vector<std::string> names;
  for (const VariableRow& row : rows) {
    names.push_back(row.name);
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(layer.variables().has(row.name));
    const auto var = layer.variables().get(row.name);
    EXPECT_EQ(var->type(), row.type);
    EXPECT_EQ(var->dimensions(), row.shape);
    EXPECT_EQ(var->layout(), row.layout);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(layer.variables().names(), names);
}

template <typename T>
T first_value(const Layer& layer, const std::string& name) {
  return layer.variables().get(name)->data<T>()[0];
}

}  // namespace testing_util
}  // namespace lumeq
