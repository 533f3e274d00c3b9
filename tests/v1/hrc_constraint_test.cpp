/*
 * Tests v1::check_input_convolutional_constraints on an InputConvolutional layer built from the
 * valid input_conv_params. Each case changes a few parameters and expects one status message. When
 * several rules fail, their messages are joined by single spaces in the order the check produces
 * them. check fills all weights with 1 so the all-zero rule does not fire, and overwrites the last
 * activation step so the range of steps can be probed. The activation step rule is reached only
 * when every other rule holds.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "v1/hrc_constraint.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using v1test::edit_variable;
using v1test::input_conv_params;
using v1test::OneLayer;
using v1test::Params;

// These messages are reused across cases, and several of them appear joined in a single expected
// string.
const char* kAverage = "The parameter pool_type cannot be Average.";
const char* kPoolEqual = "The parameter pool_size and pool_stride should be equal.";
const char* kPoolX = "The parameter pooling_x should be 1 or 2.";
const char* kPoolY = "The parameter pooling_y should be 1 or 2.";
const char* kNoActivation =
    "The first convolutional layer of a model can only be mapped if its activations are enabled.";

// Max pooling (pool_type 1) with a square window of `size` and the same stride on both axes. In
// the Pooling cases a stride of -1 never draws kPoolEqual.
Params max_pool(int size, int stride) {
  return {{"pool_type", 1},         {"pooling_width", size},    {"pooling_height", size},
          {"pooling_stride_x", stride}, {"pooling_stride_y", stride}};
}

// a is taken by value and each entry of b is copied over it, so b wins on any key that both hold.
Params merged(Params a, const Params& b) {
  for (const auto& e : b) a[e.first] = e.second;
  return a;
}

void fill_weights(Layer& layer, int8_t value) {
  edit_variable(layer, "weights", [&](Dense& w) {
    int8_t* data = w.data<int8_t>();
    std::fill(data, data + w.size(), value);
  });
}

// Writes the last step in place, past the checks of Variables::set (which
// refuse steps below 1/16), as a model read from elsewhere may hold them.
void set_act_step(Layer& layer, float value) {
  // Only the last element changes; the other steps keep the values the layer was created with.
  const std::shared_ptr<Dense> steps = dynamic_cast<VariablesImpl&>(layer.variables()).get("act_step");
  steps->data<float>()[steps->size() - 1] = value;
}

// The status text of a layer made from the valid parameters changed by
// `changes`, with non-zero weights.
std::string check(const Params& changes, float last_act_step = 1.0f) {
  OneLayer model(LayerType::InputConvolutional, input_conv_params(changes));
  fill_weights(model.layer(), 1);
  set_act_step(model.layer(), last_act_step);
  const MappingStatus status = v1::check_input_convolutional_constraints(model.layer());
  // Ties the failed flag to the text, so a failed status cannot come with a success message; every
  // failure must also name the layer "layer".
  EXPECT_EQ(status.failed, status.message != "Success.");
  if (status.failed) {
    EXPECT_EQ(status.layer_name, "layer");
  }
  return status.message;
}

TEST(V1HrcChecks, KernelChannelsStridesAndFilters) {
  struct Case {
    Params changes;
    std::string message;
  };
  // The filter limit follows the kernel and the channel count: 64 for the defaults, 192 with a 3x3
  // kernel, 512 with a 3x3 kernel on one channel, and 96 with a 7x7 kernel on one channel.
  const Case cases[] = {
      {{}, "Success."},
      {{{"kernel_width", 3}, {"kernel_height", 5}}, "Kernel size should be symmetric."},
      {{{"kernel_width", 9}, {"kernel_height", 9}, {"filters", 1000}}, "Kernel size should be 3, 5 or 7."},
      {{{"act_bits", 8}}, "The parameter act_bits should be 1, 2 or 4."},
      {{{"act_bits", 8}, {"activation", 0}}, kNoActivation},
      {{{"stride_x", 4}}, "The parameter stride_x should be 1, 2 or 3."},
      {{{"stride_y", 4}}, "The parameter stride_y should be 1, 2 or 3."},
      {{{"stride_x", 3}, {"stride_y", 3}}, "Success."},
      {{{"kernel_width", 3}, {"kernel_height", 3}, {"filters", 192}}, "Success."},
      {{{"kernel_width", 3}, {"kernel_height", 3}, {"filters", 193}},
       "The parameter num_neurons should be set between 1 and 192."},
      {{{"kernel_width", 3}, {"kernel_height", 3}, {"filters", 512}, {"input_channels", 1}}, "Success."},
      {{{"kernel_width", 3}, {"kernel_height", 3}, {"filters", 513}, {"input_channels", 2}},
       "The parameter input_channels must be 1 or 3. The parameter num_neurons should be set between 1 and 512."},
      {{{"filters", 65}}, "The parameter num_neurons should be set between 1 and 64."},
      {{{"kernel_width", 7}, {"kernel_height", 7}, {"filters", 97}, {"input_channels", 1}},
       "The parameter num_neurons should be set between 1 and 96."},
      {{{"activation", 0}}, kNoActivation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.changes), c.message);
  }
}

TEST(V1HrcChecks, InputSize) {
  struct Case {
    Params changes;
    std::string message;
  };
  // With valid padding, a 7 kernel and stride 2, height 8 fails and 9 succeeds. The other cases
  // probe the minimum of 5, the rule that width may not be below the kernel, and the 256 cap on
  // height.
  const Case cases[] = {
      {{{"padding", 0}, {"kernel_width", 7}, {"kernel_height", 7}, {"stride_y", 2}, {"input_height", 8}},
       "With valid padding, a 7 kernel size and a 2 kernel stride, input second dimension size cannot be smaller "
       "than 9."},
      {{{"padding", 0}, {"kernel_width", 7}, {"kernel_height", 7}, {"stride_y", 2}, {"input_height", 9}}, "Success."},
      {{{"input_height", 4}}, "Input second dimension size cannot be smaller than 5."},
      {{{"input_width", 4}},
       "Input first dimension size cannot be smaller than 5. Input first dimension size cannot be smaller than "
       "kernel size."},
      {{{"input_width", 6}, {"kernel_width", 7}, {"kernel_height", 7}, {"filters", 8}},
       "Input first dimension size cannot be smaller than kernel size."},
      {{{"input_height", 257}}, "The maximum input second dimension size is 256 (got 257)."},
      {{{"input_height", 256}, {"input_width", 1024}}, "Success."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.changes), c.message);
  }
}

TEST(V1HrcChecks, Pooling) {
  struct Case {
    Params changes;
    std::string message;
  };
  // A pool size of 3 breaks both the pooling_y and the pooling_x rules, listed y first. The merged
  // case gives a max-pooled output height below 2.
  const Case cases[] = {
      {max_pool(2, -1), "Success."},
      {max_pool(2, 2), "Success."},
      {max_pool(2, 1), kPoolEqual},
      {max_pool(3, -1), std::string(kPoolY) + " " + kPoolX},
      {max_pool(3, 2), std::string(kPoolY) + " " + kPoolX + " " + kPoolEqual},
      {merged(max_pool(2, 2), {{"input_height", 6}, {"stride_y", 3}}),
       "With max pooling, output second dimension size must be at least 2."},
      {{{"pool_type", 2}}, kAverage},
      {{{"pool_type", 2}, {"activation", 0}}, std::string(kAverage) + " " + kNoActivation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.changes), c.message);
  }
}

TEST(V1HrcChecks, WeightsAndActivationSteps) {
  // Built without check, so the weights stay as the layer creates them, which here are all zero.
  OneLayer zero(LayerType::InputConvolutional, input_conv_params());
  EXPECT_EQ(v1::check_input_convolutional_constraints(zero.layer()).message,
            "All weights in a hrc layer cannot be zeroes.");

  // The bound is tested on the stored float. 1048575.9 passes and 1048576 fails, while -0.01 fails
  // and is printed as 0.
  EXPECT_EQ(check({}, 1048575.9f), "Success.");
  EXPECT_EQ(check({}, 1048576.0f),
            "The parameter act_step should be between 0 and 1048575. Receives act_step 1048576.");
  EXPECT_EQ(check({}, -0.01f), "The parameter act_step should be between 0 and 1048575. Receives act_step 0.");
  // The steps are looked at only when every other rule holds.
  EXPECT_EQ(check({{"stride_x", 4}}, 1048576.0f), "The parameter stride_x should be 1, 2 or 3.");
}

}  // namespace
}  // namespace lumeq
