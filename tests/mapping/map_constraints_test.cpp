/*
 * Checks MapConstraints, built from a FakeDevice of a chosen HwVersion. It covers the limits
 * derived from that version, the std::invalid_argument texts thrown by the constructor and
 * setters, and the virtual select_nps and next_layer_handler hooks, both as defaults and when
 * overridden. Every case builds its own object, so no state carries between cases. refusal turns a
 * thrown error into its message, so expected texts are compared as plain strings.
 */
#include "mapping/map_constraints.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_device.h"
#include "printers.h"

namespace lumeq {
namespace {

using testing::FakeDevice;

// Returns the invalid_argument message. If the call returns normally, it returns a text that no
// expected message equals, so a missing throw shows as a mismatch. Any other exception type
// escapes and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no std::invalid_argument";
}

TEST(MapConstraints, DefaultsPerHardwareVersion) {
  struct Case {
    HwVersion version;
    IpVersion ip;
    uint32_t width, height, filters;
  };
  // The explicit-byte rows show that the product (second) byte picks the IP version: 0x00 and 0xA1
  // give v1 with width 32, 0xA2 gives v2 with width 64, and 0xB1 gives wisp with every limit 0.
  // Changing any other byte keeps 512 filters.
  const std::vector<Case> cases = {
      {Quill_v1, IpVersion::v1, 32, 256, 512},
      {Quill_v2, IpVersion::v1, 32, 256, 504},
      {{0xBC, 0x00, 0x01, 0x02}, IpVersion::v1, 32, 256, 512},  // only BC.00.00.02 exactly
      {{0xBD, 0x00, 0x00, 0x02}, IpVersion::v1, 32, 256, 512},
      {{0xBC, 0xA1, 0x00, 0x02}, IpVersion::v1, 32, 256, 512},
      {{0xBC, 0xA1, 3, 9}, IpVersion::v1, 32, 256, 512},
      {{0xBC, 0xA2, 1, 0}, IpVersion::v2, 64, 256, 512},
      {{0xBC, 0xB1, 1, 0}, IpVersion::wisp, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.to_string());
    const auto device = FakeDevice::make(c.version);
    const MapConstraints constraints(device);
    EXPECT_EQ(constraints.device(), device);
    EXPECT_EQ(constraints.ip_version(), c.ip);
    EXPECT_EQ(constraints.cnp_max_width_default(), c.width);
    EXPECT_EQ(constraints.cnp_max_height_default(), c.height);
    EXPECT_EQ(constraints.cnp_max_filters_default(), c.filters);
    // A fresh object's current limits equal its defaults, and loopitself starts false.
    EXPECT_EQ(constraints.cnp_max_width(), c.width);
    EXPECT_EQ(constraints.cnp_max_height(), c.height);
    EXPECT_EQ(constraints.cnp_max_filters(), c.filters);
    EXPECT_FALSE(constraints.hwpr_loopitself());
  }
}

TEST(MapConstraints, ConstructorRefusals) {
  EXPECT_EQ(refusal([] { MapConstraints c(nullptr); }), "Invalid device passed to MapConstraints.");
  // 0xA0, 0xA3, 0xB0 and 0xB2 sit right beside accepted product bytes, yet each is refused.
  for (uint8_t product : {0x01, 0xA0, 0xA3, 0xB0, 0xB2, 0xFF}) {
    EXPECT_EQ(refusal([&] { MapConstraints c(FakeDevice::make({0xBC, product, 0, 0})); }),
              "Unsupported IP version in MapConstraints constructor.")
        << int(product);
  }
}

// A setter accepts any value from 0 up to the version's default and throws otherwise, quoting the
// default and the value received. For wisp the default is 0, so only 0 passes.
TEST(MapConstraints, SettersRefuseValuesAboveTheirDefault) {
  using Setter = void (MapConstraints::*)(uint32_t);
  using Getter = uint32_t (MapConstraints::*)() const;
  struct Case {
    HwVersion version;
    Setter set;
    Getter get;
    uint32_t value;
    std::string error;  // empty: accepted
  };
  const HwVersion v1 = Quill_v2, v2{0xBC, 0xA2, 1, 0}, wisp{0xBC, 0xB1, 1, 0};
  const Setter width = &MapConstraints::set_cnp_max_width, height = &MapConstraints::set_cnp_max_height,
               filters = &MapConstraints::set_cnp_max_filters;
  const Getter get_width = &MapConstraints::cnp_max_width, get_height = &MapConstraints::cnp_max_height,
               get_filters = &MapConstraints::cnp_max_filters;
  const std::vector<Case> cases = {
      {v2, width, get_width, 65, "CNP max width should be <= 64. Receives 65."},
      {v2, width, get_width, 64, ""},
      {v2, width, get_width, 0, ""},
      {v2, height, get_height, 257, "CNP max height should be <= 256. Receives 257."},
      {v2, height, get_height, 100, ""},
      {v1, filters, get_filters, 512, "CNP max filters should be <= 504. Receives 512."},
      {v1, filters, get_filters, 504, ""},
      {v1, width, get_width, 4294967295u, "CNP max width should be <= 32. Receives 4294967295."},
      {wisp, width, get_width, 1, "CNP max width should be <= 0. Receives 1."},
      {wisp, height, get_height, 1, "CNP max height should be <= 0. Receives 1."},
      {wisp, filters, get_filters, 1, "CNP max filters should be <= 0. Receives 1."},
      {wisp, filters, get_filters, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? std::to_string(c.value) : c.error);
    MapConstraints constraints(FakeDevice::make(c.version));
    // Saved so the refused branch can prove a failed set leaves the limit unchanged.
    const uint32_t before = (constraints.*c.get)();
    if (c.error.empty()) {
      (constraints.*c.set)(c.value);
      EXPECT_EQ((constraints.*c.get)(), c.value);
    } else {
      EXPECT_EQ(refusal([&] { (constraints.*c.set)(c.value); }), c.error);
      EXPECT_EQ((constraints.*c.get)(), before);
    }
  }
}

// Setting false is accepted on every version. Setting true throws everywhere but v2 and leaves the
// flag false.
TEST(MapConstraints, LoopItselfOnlyOnV2) {
  MapConstraints v2(FakeDevice::make({0xBC, 0xA2, 1, 0}));
  v2.set_hwpr_loopitself(true);
  EXPECT_TRUE(v2.hwpr_loopitself());
  v2.set_hwpr_loopitself(false);
  EXPECT_FALSE(v2.hwpr_loopitself());

  for (const HwVersion version : {Quill_v1, HwVersion{0xBC, 0xB1, 1, 0}}) {
    MapConstraints other(FakeDevice::make(version));
    other.set_hwpr_loopitself(false);
    EXPECT_EQ(refusal([&] { other.set_hwpr_loopitself(true); }),
              "HWPR NP loopitself feature is only supported for IP v2.");
    EXPECT_FALSE(other.hwpr_loopitself());
  }
}

// The default select_nps returns the first count entries in their given order. It returns fewer
// when fewer are available, and an empty list for count 0 or empty input, whatever type is asked
// for.
TEST(MapConstraints, DefaultSelectNpsTakesTheFirstAvailable) {
  const MapConstraints constraints(FakeDevice::make({0xBC, 0xA2, 1, 0}));
  const std::vector<hw::Ident> five = {{1, 1, 0}, {1, 1, 1}, {1, 2, 0}, {2, 1, 0}, {2, 1, 1}};
  EXPECT_EQ(constraints.select_nps(five, 3, hw::Type::CNP2), (std::vector<hw::Ident>{five[0], five[1], five[2]}));
  EXPECT_EQ(constraints.select_nps({five[3], five[4]}, 3, hw::Type::FNP3),
            (std::vector<hw::Ident>{five[3], five[4]}));
  EXPECT_TRUE(constraints.select_nps(five, 0, hw::Type::CNP1).empty());
  EXPECT_TRUE(constraints.select_nps({}, 2, hw::Type::TNP_B).empty());
  constraints.next_layer_handler("any");  // the default hook does nothing
}

// The overrides are const, so seen is mutable in order to record each layer name. select_nps
// ignores count and type and returns only the last available entry.
class SteeringConstraints : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;
  void next_layer_handler(const std::string& layer_name) const override { seen.push_back(layer_name); }
  std::vector<hw::Ident> select_nps(const std::vector<hw::Ident>& available, size_t, hw::Type) const override {
    return {available.back()};
  }
  mutable std::vector<std::string> seen;
};

TEST(MapConstraints, PlainCopyKeepsLimitsAndDropsOverrides) {
  SteeringConstraints steering(FakeDevice::make({0xBC, 0xA2, 1, 0}));
  steering.set_cnp_max_width(16);
  steering.set_hwpr_loopitself(true);
  const std::vector<hw::Ident> available = {{1, 1, 0}, {1, 1, 1}};
  EXPECT_EQ(steering.select_nps(available, 2, hw::Type::CNP2), (std::vector<hw::Ident>{available[1]}));

  // Copying into a plain MapConstraints slices off the subclass. Device, limits and loopitself
  // come across, including the lowered width of 16 against its default of 64. The copy uses the
  // default hooks, so it selects both idents and never writes into steering.seen.
  const MapConstraints copy = steering;
  EXPECT_EQ(copy.device(), steering.device());
  EXPECT_EQ(copy.cnp_max_width(), 16u);
  EXPECT_EQ(copy.cnp_max_width_default(), 64u);
  EXPECT_TRUE(copy.hwpr_loopitself());
  EXPECT_EQ(copy.select_nps(available, 2, hw::Type::CNP2), available);
  copy.next_layer_handler("a");
  EXPECT_TRUE(steering.seen.empty());
}

}  // namespace
}  // namespace lumeq
