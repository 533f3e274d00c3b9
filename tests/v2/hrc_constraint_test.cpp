/*
 * Tests check_input_conv2d_constraints on InputConv2D layers named "H", each built from a valid
 * parameter map with some entries replaced. The result's to_string is "Success." when no rule
 * breaks. Otherwise it is "Cannot map layer 'H'." followed by each broken rule, in the order the
 * checker reports them and each after one space, so one row can require several messages in a
 * fixed order. A second test covers the rule against all-zero weights.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/layer_graph.h"
#include "v2/hrc_constraint.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Params;

// K = 3, S = 1, no pooling, ReLU, 8-bit output, 32 filters, 8-bit weights,
// Valid padding, a 224 x 224 x 3 input.
Params valid_input_conv() {
  // Pool size and stride are -1 because pool_type 0 means no pooling. Rows that turn pooling on
  // set all three entries together.
  return {{"input_x", 224},   {"input_y", 224},   {"input_channels", 3}, {"kernel_size", 3}, {"filters", 32},
          {"kernel_stride", 1}, {"padding", 0},     {"pool_type", 0},      {"pool_size", -1}, {"pool_stride", -1},
          {"output_bits", 8},  {"buffer_bits", 32}, {"activation", 1},     {"weights_bits", 8}};
}

// An InputConv2D layer of `params`; its weights hold a single 1 at `one_at`
// (all zero when negative).
std::shared_ptr<Layer> input_conv(const Params& params, long one_at = 0) {
  // The test relies on the new weights tensor starting all zero. A negative one_at therefore
  // leaves every weight zero, which the zero-weights check refuses.
  testing::Graph g;
  auto layer = g.add(LayerType::InputConv2D, params, "H");
  auto weights = Dense::create(TensorType::int8, layer->variables().get("weights")->dimensions(),
                               Dense::Layout::RowMajor);
  if (one_at >= 0) {
    weights->data<int8_t>()[one_at] = 1;
  }
  layer->variables().set("weights", std::move(weights));
  return layer;
}

// Takes params by value and overwrites or adds each key of change, so an empty change returns the
// valid base unchanged.
Params with(Params params, const Params& change) {
  for (const auto& entry : change) {
    params[entry.first] = entry.second;
  }
  return params;
}

// The rows probe both sides of each limit. Kernel 7 accepts stride 6 but not 7, and kernel 3
// accepts stride 3 but not 4. Input_x 4 is refused, while input_y 384 passes and 385 fails. Kernel
// 6 with stride 7 yields two messages, the size message first. When the activation is off
// alongside other faults, such as 16-bit output or SameUpper with 4 bits, only the activation
// message appears. With 1000 filters, the filter message still follows it.
TEST(InputConv2DConstraints, EveryBrokenRuleInOrder) {
  struct Row {
    Params change;
    std::vector<std::string> failures;
  };
  // Held in a variable because two rows expect exactly this text.
  const std::string kernel6 = "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7. 6 given.";
  const std::vector<Row> rows = {
      {{}, {}},
      {{{"kernel_size", 7}, {"kernel_stride", 6}}, {}},
      {{{"kernel_size", 7}, {"kernel_stride", 7}}, {"For a kernel size 7, the kernel stride must be smaller than 6."}},
      {{{"kernel_size", 3}, {"kernel_stride", 3}}, {}},
      {{{"kernel_size", 3}, {"kernel_stride", 4}}, {"For a kernel size 3, the kernel stride must be smaller than 3."}},
      {{{"kernel_size", 6}, {"kernel_stride", 1}}, {kernel6}},
      {{{"kernel_size", 6}, {"kernel_stride", 7}},
       {kernel6, "For a kernel size 6, the kernel stride must be smaller than 6."}},
      {{{"kernel_size", 4}}, {}},
      {{{"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 2}}, {}},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}, {}},
      {{{"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 3}},
       {"Unsupported max-pooling size, max-pooling stride combinaison. The only supported combinaison of "
        "(Pool_size, Pool_stride) are :(2, 2) or (3, 2). Received (3, 3)."}},
      {{{"input_x", 4}, {"input_y", 10}},
       {"Unsupported input size. Received: 4 as first dimension.\n The first dimension should be >= 5."}},
      {{{"input_x", 640}, {"input_y", 385}},
       {"Unsupported input size. Received: 385 as second dimension.\n The second dimension should be between 5 "
        "and 384."}},
      {{{"input_x", 10000}, {"input_y", 384}}, {}},
      {{{"activation", 0}, {"filters", 1000}},
       {"The first convolutional layer of a model can only be mapped if its activations are enabled.",
        "The filters number should be set between 1 and 512. 1000 given."}},
      {{{"activation", 0}, {"output_bits", 16}},
       {"The first convolutional layer of a model can only be mapped if its activations are enabled."}},
      {{{"output_bits", 16}}, {"Output should be 4-bit or 8-bit. 16 given."}},
      {{{"output_bits", 4}}, {}},
      {{{"activation", 2}, {"output_bits", 4}}, {"4-bit activation is not supported with LUT."}},
      {{{"activation", 2}, {"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}},
       {"Max pooling is not supported with activation LUT."}},
      {{{"filters", 512}}, {}},
      {{{"filters", 513}}, {"The filters number should be set between 1 and 512. 513 given."}},
      {{{"weights_bits", 4}}, {"Only 8-bit weigths are supported."}},
      {{{"padding", 2}, {"kernel_size", 5}, {"kernel_stride", 2}}, {}},
      {{{"padding", 2}, {"kernel_size", 4}, {"kernel_stride", 1}},
       {"With SameUpper padding only kernels 3, 5, 7 are supported.",
        "With SameUpper padding only stride 2 is supported."}},
      {{{"padding", 2}, {"kernel_stride", 2}, {"output_bits", 4}},
       {"With SameUpper padding only 8-bit activations are supported."}},
      {{{"padding", 2}, {"kernel_stride", 2}, {"output_bits", 4}, {"activation", 0}},
       {"The first convolutional layer of a model can only be mapped if its activations are enabled."}},
  };
  // The expected text is built the same way the checker joins failures: the prefix, then a space
  // before each message.
  for (const Row& row : rows) {
    std::string expected = row.failures.empty() ? "Success." : "Cannot map layer 'H'.";
    for (const auto& failure : row.failures) {
      expected += " " + failure;
    }
    // Traces the whole expected string, so a failing row can be identified in the output.
    SCOPED_TRACE(expected);
    EXPECT_EQ(check_input_conv2d_constraints(*input_conv(with(valid_input_conv(), row.change))).to_string(),
              expected);
  }
}

// The weights hold 3 * 3 * 3 * 32 = 864 entries. A single 1 at the first or the last index is
// enough to pass.
TEST(InputConv2DConstraints, WeightsMustNotAllBeZero) {
  const long last = 3 * 3 * 3 * 32 - 1;
  EXPECT_EQ(check_input_conv2d_constraints(*input_conv(valid_input_conv(), last)).to_string(), "Success.");
  EXPECT_EQ(check_input_conv2d_constraints(*input_conv(valid_input_conv(), 0)).to_string(), "Success.");
  EXPECT_EQ(check_input_conv2d_constraints(*input_conv(valid_input_conv(), -1)).to_string(),
            "Cannot map layer 'H'. All weights cannot be zeroes.");
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
