// Bad parameter values never crash: every layer type, every key, a set of
// out-of-range values (zero, negative, values that wrap on 8 bits, large
// kernels), through construction and build. Run it under the sanitizer build.
#include <gtest/gtest.h>

#include <climits>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

std::vector<std::shared_ptr<Layer>> inbounds_for(LayerType type) {
  switch (type) {
    case LayerType::InputData:
    case LayerType::InputConvolutional:
    case LayerType::InputConv2D:
    case LayerType::Quantizer: return {};
    case LayerType::Add:
    case LayerType::Concatenate: return {input_data(4, 4, 2, 4), input_data(4, 4, 2, 4)};
    case LayerType::WispPostProcessing: {
      auto rec = make(LayerType::StatefulRecurrent, valid_params(LayerType::StatefulRecurrent));
      link(rec, {input_data(1, 4, 2, 8)});
      return {rec, input_data(1, 2, 32, 16, 1)};
    }
    case LayerType::StatefulRecurrent: return {input_data(1, 4, 2, 8)};
    default: return {input_data(4, 4, 2, 4)};
  }
}

TEST(LayerRobustness, BadValuesRaiseErrorsWithoutCrashing) {
  const int values[] = {0, -1, -2, -128, 127, 128, 255, 256, 257, 65537, INT_MIN};
  size_t refused = 0;
  for (const CatalogueEntry& entry : kCatalogue) {
    const Params valid = valid_params(entry.type);
    for (const auto& key : valid) {
      for (int value : values) {
        Params params = valid;
        params[key.first] = value;
        SCOPED_TRACE(::testing::Message() << entry.default_name << " " << key.first << "=" << value);
        try {
          const auto layer = make(entry.type, params);
          layer->build(inbounds_for(entry.type));
          layer->output_dimensions();
          layer->get_macs();
          layer->output_bits();
          layer->output_signed();
        } catch (const std::exception&) {
          ++refused;
        }
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace lumeq
