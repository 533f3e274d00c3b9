// The bytes the model buffer writer produces, read with the independent
// walker by field id.
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/layer_params.h"
#include "model/serialization.h"
#include "model/version.h"
#include "buffer_fixture.h"
#include "flatbuffer_walker.h"

namespace lumeq {
namespace {

using namespace buffer_test::fields;
using buffer_test::FbTable;
using buffer_test::plain_layer;

// Collects the key of each entry table in the order the buffer stores them, so the tests below
// check the writer's sort order directly rather than a re-sorted copy.
std::vector<std::string> entry_keys(const FbTable& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict.tables(kEntries)) {
    keys.push_back(entry.string(kKey));
  }
  return keys;
}

// Linear scan that returns a pointer into `entries`, so it is valid only while that vector lives;
// null when no key matches, and with equal keys the first stored one wins. Callers that
// dereference the result at once assume the key is present.
const FbTable* find_entry(const std::vector<FbTable>& entries, const std::string& key) {
  for (const auto& entry : entries) {
    if (entry.string(kKey) == key) {
      return &entry;
    }
  }
  return nullptr;
}

// Empty variables and inbounds are written as present, empty vectors, while the learning and
// reserved fields are left out altogether; the test tells "absent" from "empty" with has().
TEST(BufferWriter, LayerWithoutVariablesOrInbounds) {
  const auto bytes = serialization::serialize_layers({plain_layer("alone")}, nullptr);
  const FbTable model = FbTable::root(bytes);
  EXPECT_FALSE(model.has(kLearning));
  EXPECT_EQ(model.string(kVersion), version());

  const auto layers = model.tables(kLayers);
  ASSERT_EQ(layers.size(), 1u);
  const FbTable& layer = layers[0];
  EXPECT_FALSE(layer.has(kReserved));
  EXPECT_EQ(layer.string(kName), "alone");
  ASSERT_TRUE(layer.has(kVariables));
  EXPECT_TRUE(layer.tables(kVariables).empty());
  ASSERT_TRUE(layer.has(kInbounds));
  EXPECT_TRUE(layer.strings(kInbounds).empty());

  // Only the dictionary is filled in a plain layer's params; the reserved and typed-params fields
  // stay absent.
  const FbTable params = layer.table(kParams);
  EXPECT_FALSE(params.has(kParamsReserved));
  EXPECT_FALSE(params.has(kTypedParamsType));
  EXPECT_FALSE(params.has(kTypedParams));
  EXPECT_EQ(entry_keys(params.table(kDict)), (std::vector<std::string>{"layer_type", "units"}));
}

// The keys sort by byte value: "Zeta" comes first because 'Z' (0x5A) is below 'a' (0x61), and
// "act_bits" precedes "activation" because '_' (0x5F) is below 'i' (0x69).
TEST(BufferWriter, ParameterDictionaryInByteOrderWithZeroValuesOmitted) {
  auto layer = plain_layer("p", {{"activation", 1}, {"act_bits", 0}, {"Zeta", 3}, {"units", 4}},
                           LayerType::InputData);  // InputData: type 1
  const auto bytes = serialization::serialize_layers({layer}, nullptr);
  const FbTable dict = FbTable::root(bytes).tables(kLayers)[0].table(kParams).table(kDict);
  EXPECT_EQ(entry_keys(dict), (std::vector<std::string>{"Zeta", "act_bits", "activation", "layer_type", "units"}));

  const auto entries = dict.tables(kEntries);
  // A parameter whose value is 0 keeps its entry but is stored as a key without a value.
  EXPECT_FALSE(find_entry(entries, "act_bits")->has(kValue));
  EXPECT_EQ(find_entry(entries, "activation")->scalar<int32_t>(kValue), 1);
  // The writer adds the reserved layer_type entry beside the layer's own parameters and sorts it
  // in with them.
  EXPECT_EQ(find_entry(entries, "layer_type")->scalar<int32_t>(kValue), 1);
}

// The zero-value omission applies to the reserved key too, so a layer_type key without a value
// stands for type 0, just as act_bits stood for 0 above.
TEST(BufferWriter, LayerTypeZeroIsStoredAsAKeyOnly) {
  auto layer = plain_layer("u", {{"units", 4}}, LayerType::Unknown);
  const auto bytes = serialization::serialize_layers({layer}, nullptr);
  const auto entries = FbTable::root(bytes).tables(kLayers)[0].table(kParams).table(kDict).tables(kEntries);
  ASSERT_NE(find_entry(entries, "layer_type"), nullptr);
  EXPECT_FALSE(find_entry(entries, "layer_type")->has(kValue));
}

TEST(BufferWriter, EqualKeysKeepTheirWrittenOrder) {
  // A parameter named like the reserved key sorts beside it; the stable sort
  // keeps the parameter first and the reserved entry, written last, after.
  auto layer = plain_layer("dup", {{"layer_type", 7}}, LayerType::Dense1D);
  const auto bytes = serialization::serialize_layers({layer}, nullptr);
  const auto entries = FbTable::root(bytes).tables(kLayers)[0].table(kParams).table(kDict).tables(kEntries);
  // Two entries with the same key are both kept, with no deduplication; the order is checked
  // through their values, 7 then the Dense1D code.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].scalar<int32_t>(kValue), 7);
  EXPECT_EQ(entries[1].scalar<int32_t>(kValue), static_cast<int32_t>(LayerType::Dense1D));
}

TEST(BufferWriter, TensorTypeCodesAndLayouts) {
  // Each row pairs a tensor type with the byte code the format stores for it. The codes do not
  // follow the order of the list (int16 is 9, int8 is 3), so each type is checked on its own.
  struct Row {
    TensorType type;
    uint8_t code;
  };
  const Row rows[] = {
      {TensorType::int32, 0}, {TensorType::float32, 1}, {TensorType::uint8, 2}, {TensorType::int16, 9},
      {TensorType::int8, 3},  {TensorType::int4, 7},    {TensorType::int2, 8},  {TensorType::uint4, 4},
      {TensorType::uint2, 5}, {TensorType::bit, 6},     {TensorType::uint16, 10},
  };
  for (const Row& row : rows) {
    // Every type is written in both layouts, which makes 22 buffers, one per single-variable
    // layer.
    for (auto layout : {Dense::Layout::ColMajor, Dense::Layout::RowMajor}) {
      auto layer = plain_layer("t");
      auto tensor = layer->add_numbered("v", row.type, Shape{2, 3}, layout);
      const auto bytes = serialization::serialize_layers({layer}, nullptr);
      const auto stored = FbTable::root(bytes).tables(kLayers)[0].tables(kVariables);
      ASSERT_EQ(stored.size(), 1u);
      const FbTable& t = stored[0];
      SCOPED_TRACE(Tensor::type_name(row.type));
      ASSERT_TRUE(t.has(kType));  // present even for code 0
      EXPECT_EQ(t.scalar<uint8_t>(kType), row.code);
      // RowMajor is stored as 1 and ColMajor as no field at all, the same default omission the
      // dictionaries use.
      if (layout == Dense::Layout::RowMajor) {
        EXPECT_EQ(t.scalar<int8_t>(kLayout), 1);
      } else {
        EXPECT_FALSE(t.has(kLayout));
      }
      EXPECT_EQ(t.string(kTensorName), "v");
      EXPECT_EQ(t.scalars<uint32_t>(kShape), (std::vector<uint32_t>{2, 3}));
      // The stored data must match the tensor's own buffer byte for byte, with the byte count
      // taken from the buffer itself. That count is also right for the sub-byte types.
      const auto* raw = reinterpret_cast<const uint8_t*>(tensor->buffer()->data());
      EXPECT_EQ(t.scalars<uint8_t>(kData), std::vector<uint8_t>(raw, raw + tensor->buffer()->size()));
    }
  }
}

// Variables listed in another order than the stored one.
class ShuffledVariables final : public Variables {
 public:
  // Keeps a reference only, so `inner` must outlive this object.
  explicit ShuffledVariables(const Variables& inner) : inner_(inner) {}
  // A fixed order that is not sorted, so the writer has to sort the names itself. set() ignores
  // what it is given, so these objects are filled through the inner variables.
  std::vector<std::string> names() const override { return {"weights", "threshold", "act_step"}; }
  void set(const std::string&, std::shared_ptr<const Dense>) override {}
  std::shared_ptr<const Dense> get(const std::string& name) const override { return inner_.get(name); }
  bool has(const std::string& name) const override { return inner_.has(name); }
  const Dense& at(const std::string& name) const override { return inner_.at(name); }

 private:
  const Variables& inner_;
};

class ShuffledLayer final : public buffer_test::PlainLayer {
 public:
  // The qualified call reaches the base's variables, which are built before the member
  // `shuffled_`. Calling the override instead would hand `shuffled_` a reference to itself before
  // it was constructed.
  ShuffledLayer() : PlainLayer("s", LayerType::Dense1D, {{"units", 4}}), shuffled_(PlainLayer::variables()) {}
  const Variables& variables() const override { return shuffled_; }

 private:
  ShuffledVariables shuffled_;
};

// The writer sees the names as weights, threshold, act_step and must store them as act_step,
// threshold, weights.
TEST(BufferWriter, VariablesSortedByName) {
  auto layer = std::make_shared<ShuffledLayer>();
  for (const char* name : {"weights", "threshold", "act_step"}) {
    layer->add_numbered(name, TensorType::int8, Shape{4}, Dense::Layout::RowMajor);
  }
  const auto bytes = serialization::serialize_layers({layer}, nullptr);
  std::vector<std::string> names;
  for (const auto& t : FbTable::root(bytes).tables(kLayers)[0].tables(kVariables)) {
    names.push_back(t.string(kTensorName));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"act_step", "threshold", "weights"}));
}

// merge is built on b and then a, and its inbound names keep that order unsorted, unlike
// dictionary keys and variables. Layers stay in the order they were passed.
TEST(BufferWriter, InboundNamesInInboundOrder) {
  auto a = plain_layer("a");
  auto b = plain_layer("b");
  auto merge = plain_layer("merge");
  merge->build({b, a});
  const auto bytes = serialization::serialize_layers({a, b, merge}, nullptr);
  const auto layers = FbTable::root(bytes).tables(kLayers);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[2].strings(kInbounds), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(layers[0].string(kName), "a");
}

// The learning dictionary follows the parameter dictionary's rules: keys sorted by byte, a
// reserved learning_type entry, and 0.0 stored as a key only. The values are read back as doubles.
TEST(BufferWriter, LearningDictionary) {
  auto learning = LearningParams::create(LearningType::LumeqUnsupervised,
                                         {{"num_weights", 12.0}, {"min_plasticity", 0.0}});
  const auto bytes = serialization::serialize_layers({plain_layer("l")}, learning.get());
  const FbTable dict = FbTable::root(bytes).table(kLearning);
  EXPECT_EQ(entry_keys(dict), (std::vector<std::string>{"learning_type", "min_plasticity", "num_weights"}));
  const auto entries = dict.tables(kEntries);
  EXPECT_FALSE(find_entry(entries, "learning_type")->has(kValue));  // LumeqUnsupervised is 0
  EXPECT_FALSE(find_entry(entries, "min_plasticity")->has(kValue));
  EXPECT_EQ(find_entry(entries, "num_weights")->scalar<double>(kValue), 12.0);
}

// Two serializations of the same layer and learning parameters must be identical byte for byte,
// with nothing that differs between runs.
TEST(BufferWriter, SameModelGivesSameBytes) {
  auto layer = plain_layer("x", {{"units", 4}, {"output_bits", 8}});
  layer->add_numbered("weights", TensorType::int8, Shape{3, 4}, Dense::Layout::ColMajor);
  layer->add_numbered("bias", TensorType::int32, Shape{4}, Dense::Layout::RowMajor);
  auto learning = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 3.0}});
  EXPECT_EQ(serialization::serialize_layers({layer}, learning.get()),
            serialization::serialize_layers({layer}, learning.get()));
}

TEST(BufferWriter, RefusesAnEmptyModel) {
  // If no exception is thrown, FAIL() reports the failure and returns, so the catch below only
  // ever sees the writer's own error.
  try {
    serialization::serialize_layers({}, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot save an empty model.");
  }
}

// A variable too large for the format, viewed over memory that must never
// be read: the writer refuses it before copying anything.
class HugeVariables final : public Variables {
 public:
  std::vector<std::string> names() const override { return {"huge"}; }
  void set(const std::string&, std::shared_ptr<const Dense>) override {}
  std::shared_ptr<const Dense> get(const std::string&) const override {
    // The view claims 65536 × 32768 = 2^31 int8 bytes over a single static byte, one more than the
    // format's 2^31 − 1. The test therefore relies on the writer checking the size before it
    // touches the data.
    static const char byte = 0;
    return Dense::create_view(&byte, TensorType::int8, Shape{65536, 32768}, Dense::Layout::RowMajor);
  }
  bool has(const std::string& name) const override { return name == "huge"; }
  const Dense& at(const std::string& name) const override {
    // A function-local static lets at() return a reference that outlives the call. It is built
    // from the first name asked for, which can only be "huge" since has() accepts nothing else.
    static const std::shared_ptr<const Dense> huge = get(name);
    return *huge;
  }
};

class HugeLayer final : public buffer_test::PlainLayer {
 public:
  HugeLayer() : PlainLayer("huge", LayerType::Dense1D, {{"units", 4}}) {}
  const Variables& variables() const override { return huge_; }

 private:
  HugeVariables huge_;
};

// Only the "2 GiB" part of the message is checked, and the full text is printed when it is
// missing.
TEST(BufferWriter, RefusesModelsReachingTheFormatLimit) {
  try {
    serialization::serialize_layers({std::make_shared<HugeLayer>()}, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("2 GiB"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace lumeq
