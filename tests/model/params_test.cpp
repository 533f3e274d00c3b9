/*
 * Tests the layer and learning parameter dictionaries: lookup, erase and sorted key listing,
 * equality and cloning, `ParamRef` lookups, `LayerParamsImpl::validate_keys` with its exact
 * message text, and the reserved `learning_type` name. Each case builds a fresh dictionary through
 * the factories `create` and `clone`. Error cases catch the exception and compare its `what()`
 * text, or go through `expect_error`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/expect_error.h"
#include "model/layer_params.h"

namespace {

using lumeq::LayerParams;
using lumeq::LayerType;
using lumeq::LearningParams;
using lumeq::LearningParamsImpl;
using lumeq::LearningType;
using lumeq::test::expect_error;

// Keys come back sorted, not in insertion order, and uppercase sorts before lowercase, so "Z"
// leads the list.
TEST(LayerParams, GetHasEraseKeys) {
  auto p = LayerParams::create(LayerType::Conv2D, {{"weights_bits", 4}, {"filters", 8}, {"activation", 1}, {"Z", 0}});
  EXPECT_EQ(p->keys(), (std::vector<std::string>{"Z", "activation", "filters", "weights_bits"}));
  EXPECT_EQ(p->get("filters"), 8);
  EXPECT_EQ(p->layer_type(), LayerType::Conv2D);
  // `erase` reports whether the key was there, so erasing the same key twice gives true and then
  // false.
  EXPECT_TRUE(p->erase("filters"));
  EXPECT_FALSE(p->erase("filters"));
  EXPECT_FALSE(p->has("filters"));
  // A missing key throws `std::invalid_argument` naming the key; `FAIL()` only runs if `get`
  // returns normally.
  try {
    p->get("units");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Key units not found");
  }
  // An empty initializer list gives a valid dictionary with no keys.
  auto empty = LayerParams::create(LayerType::Unknown, {});
  EXPECT_TRUE(empty->keys().empty());
}

// A reference remembers the value of the first params it read, and looks the
// key up in any other.
TEST(LayerParams, ReferenceRemembersItsFirstParams) {
  const auto first = LayerParams::create(LayerType::Dense1D, {{"buffer_bits", 20}});
  const auto second = LayerParams::create(LayerType::Dense1D, {{"buffer_bits", 9}});
  const auto without = LayerParams::create(LayerType::Dense1D, {});
  const lumeq::ParamRef ref("buffer_bits");
  expect_error<std::invalid_argument>([&] { ref.in(*without); }, "Key buffer_bits not found");
  // After the failed lookup in `without`, `first` is read, giving 20; `second` still gives its own
  // 9, and `first` read again gives 20.
  EXPECT_EQ(ref.in(*first), 20);
  EXPECT_EQ(ref.in(*second), 9);
  EXPECT_EQ(ref.in(*first), 20);
  // A copy starts afresh, so it may serve another layer first.
  const lumeq::ParamRef copy(ref);
  EXPECT_EQ(copy.in(*second), 9);
  EXPECT_EQ(copy.in(*first), 20);
  EXPECT_EQ(copy.in(*second), 9);
}

TEST(LayerParams, EqualityAndClone) {
  auto a = LayerParams::create(LayerType::Dense1D, {{"units", 3}, {"bits", 4}});
  auto b = LayerParams::create(LayerType::Dense1D, {{"bits", 4}, {"units", 3}});
  // Equality ignores the order in which keys were given: `a` and `b` differ only in insertion
  // order.
  EXPECT_TRUE(*a == *b);
  // Each of these differs from `a` in one respect (layer type, a missing key, one value), and each
  // one alone breaks equality.
  EXPECT_FALSE(*a == *LayerParams::create(LayerType::Conv2D, {{"units", 3}, {"bits", 4}}));
  EXPECT_FALSE(*a == *LayerParams::create(LayerType::Dense1D, {{"units", 3}}));
  EXPECT_FALSE(*a == *LayerParams::create(LayerType::Dense1D, {{"units", 3}, {"bits", 5}}));

  // The clone is independent: erasing from it leaves `a` untouched.
  auto clone = LayerParams::clone(a.get());
  clone->erase("units");
  EXPECT_TRUE(a->has("units"));
  try {
    LayerParams::clone(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid LayerParams object.");
  }
}

TEST(LayerParams, ValidateKeysText) {
  auto p = LayerParams::create(LayerType::Add, {{"a", 1}, {"c", 2}});
  // `validate_keys` is called through `LayerParamsImpl`, so the test casts down; a reference
  // `dynamic_cast` would throw `std::bad_cast` if `p` were another type.
  auto& dict = dynamic_cast<const lumeq::LayerParamsImpl&>(*p);
  try {
    // The message lists both key sets sorted, each name followed by ", ", whatever order the
    // expected names were given in.
    dict.validate_keys({"b", "a"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expected keys : {a, b, } received {a, c, }");
  }
  // The same set of names in another order passes.
  EXPECT_NO_THROW(dict.validate_keys({"c", "a"}));
  auto empty = LayerParams::create(LayerType::Add, {});
  EXPECT_NO_THROW(dynamic_cast<const lumeq::LayerParamsImpl&>(*empty).validate_keys({}));
  try {
    dynamic_cast<const lumeq::LayerParamsImpl&>(*empty).validate_keys({"a"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expected keys : {a, } received {}");
  }
  // A key named twice in the expected list can never match.
  EXPECT_THROW(dict.validate_keys({"a", "a", "c"}), std::runtime_error);
}

TEST(LearningParams, ValuesEqualityAndClone) {
  // Learning parameters hold doubles, so the integer 8 comes back as 8.0.
  auto a = LearningParams::create(LearningType::LumeqUnsupervised, {{"learning_competition", 0.1}, {"num_weights", 8}});
  EXPECT_EQ(a->keys(), (std::vector<std::string>{"learning_competition", "num_weights"}));
  EXPECT_DOUBLE_EQ(a->get("num_weights"), 8.0);
  EXPECT_THROW(a->get("missing"), std::invalid_argument);
  EXPECT_TRUE(*a == *LearningParams::clone(a.get()));
  // Values compare with floating-point equality: 0.0 equals -0.0, and a NaN value makes a
  // dictionary unequal even to itself.
  EXPECT_TRUE(*LearningParams::create(LearningType::LumeqUnsupervised, {{"x", 0.0}}) ==
              *LearningParams::create(LearningType::LumeqUnsupervised, {{"x", -0.0}}));
  auto nan = LearningParams::create(LearningType::LumeqUnsupervised, {{"x", std::nan("")}});
  EXPECT_FALSE(*nan == *nan);
  try {
    LearningParams::clone(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid LearningParams object.");
  }
}

// The model buffer keeps the learning type in an entry of that name, beside
// the parameters: a parameter of the same name would be lost there.
// Every way of making or filling learning parameters refuses it.
TEST(LearningParams, TheLearningTypeEntryNameIsReserved) {
  // A valid key sits beside the reserved one, so the refusal comes from the name alone, not from
  // an empty or malformed map.
  const std::map<std::string, double> reserved = {{"num_weights", 8}, {"learning_type", 3}};
  // The paths are the factory, the direct constructor, and `insert` on an already built
  // dictionary.
  const std::function<void()> paths[] = {
      [&] { LearningParams::create(LearningType::LumeqUnsupervised, reserved); },
      [&] { LearningParamsImpl(LearningType::LumeqUnsupervised, reserved); },
      [] {
        LearningParamsImpl params(LearningType::LumeqUnsupervised, {{"num_weights", 8}});
        params.insert("learning_type", 3);
      },
  };
  for (const auto& path : paths) {
    expect_error<std::invalid_argument>(path, "The learning parameter name 'learning_type' is reserved.");
  }
  // Only the exact name is reserved: "learning_types" is accepted both at creation and by
  // `insert`.
  EXPECT_NO_THROW(LearningParams::create(LearningType::LumeqUnsupervised, {{"learning_types", 3}}));
  LearningParamsImpl params(LearningType::LumeqUnsupervised, {{"num_weights", 8}});
  EXPECT_TRUE(params.insert("learning_types", 3));
  // The dictionary base, whose own insert knows no reserved name, is out of
  // reach.
  EXPECT_FALSE((std::is_convertible<LearningParamsImpl*, lumeq::DictParams<double>*>::value));
}

}  // namespace
