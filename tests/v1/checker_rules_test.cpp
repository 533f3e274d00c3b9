// The checker's per-kind rules apply its own constraints.
#include <gtest/gtest.h>

#include <string>

#include "mapping/fake_device.h"
#include "v1/compatibility_checker_impl.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using v1test::OneLayer;

TEST(V1CheckerRules, EachKindUnderTheCheckersConstraints) {
  testing::FakeDevice device = v1test::v1_device();
  // Constraints of a mesh built with empty arguments; the checker is handed this object, so the
  // input limit changed below is the one its messages report.
  HardwareConstraints constraints =
      HardwareConstraints::from_mesh(IpVersion::v1, Mesh(IpVersion::v1, {}, {}, std::nullopt, {}));
  constraints.fnp_input_words = 100;  // 400 bytes
  const v1::CompatibilityCheckerImpl checker(device, &constraints);

  OneLayer fc(LayerType::FullyConnected, {{"units", 4}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, 1,
              1, 3201, 1);
  // The 1x1x3201 input is reported as 404 bytes, which is 101 four-byte words, one word over the
  // 100 set above.
  EXPECT_EQ(checker.check_fnp_common_constraints(fc.layer(), KX400_v1).message,
            "Input size exceeds memory. Maximum size is 400 bytes. (got 404 bytes).");

  OneLayer conv(LayerType::Convolutional, v1test::conv_params({{"padding", 0}}), 8, 8, 3, 4);
  OneLayer sep(LayerType::SeparableConvolutional, v1test::conv_params({{"padding", 0}}), 8, 8, 3, 4);
  // Both per-kind checks run the common padding rule and report it with this same message.
  const std::string same_only = "Only padding same is supported.";
  EXPECT_EQ(checker.check_std_cnp_constraints(conv.layer(), KX400_v1).message, same_only);
  EXPECT_EQ(checker.check_sep_cnp_constraints(sep.layer(), KX400_v1).message, same_only);
}

}  // namespace
}  // namespace lumeq
