#include <gtest/gtest.h>

#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

std::unique_ptr<ModelImpl> new_model() { return std::make_unique<ModelImpl>(); }

TEST(ModelStructure, AddLinksToTheLastLayerByDefault) {
  auto model = new_model();
  auto in = input_layer(4, 4, 1);
  auto d = dense_layer(3);
  model->add(in);
  model->add(d);
  EXPECT_TRUE(in->inbound_layers().empty());
  ASSERT_EQ(d->inbound_layers().size(), 1u);
  EXPECT_EQ(d->inbound_layers()[0], in);
  ASSERT_EQ(in->outbound_layers().size(), 1u);
  EXPECT_EQ(in->outbound_layers()[0], d);
  EXPECT_EQ(model->get_layer_count(), 2u);
  EXPECT_EQ(model->input_shape(), (Shape{4, 4, 1}));
  EXPECT_EQ(model->output_shape(), (Shape{1, 1, 3}));
}

TEST(ModelStructure, RefusedAdditions) {
  auto model = new_model();
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  model->add(in);
  auto other = new_model();
  auto foreign = input_layer(4, 4, 1, 8, 0, "foreign");
  other->add(foreign);

  expect_error<std::invalid_argument>([&] { model->add(nullptr); },
                                      "Only layers instantiated using Layer::create can be added to a Model.");
  expect_error<std::invalid_argument>([&] { model->add(in); },
                                      "Cannot have multiple layers with the same name: in.");
  expect_error<std::invalid_argument>(
      [&] { model->add(dense_layer(2, "d"), {foreign}); },
      "Only layers already belonging to model can be used as inbound layers. Layer 'foreign' not found.");

  Traits v1;
  v1.ip = IpVersion::v1;
  Traits v2;
  v2.ip = IpVersion::v2;
  model->add(dense_layer(2, "a", v2));
  model->add(dense_layer(2, "any"));  // version 0 fits any model
  expect_error<std::invalid_argument>(
      [&] { model->add(dense_layer(2, "b", v1)); },
      "The IP version of the layer does not match those of the other layers of the Model.");
  EXPECT_EQ(model->get_ip_version(), IpVersion::v2);
  EXPECT_EQ(model->get_layer_count(), 3u);
}

class ModelStructureMapped : public WithRecordingBackend {};

TEST_F(ModelStructureMapped, RefusedBuildLeavesNoLinkBehind) {
  auto model = new_model();
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  model->add(in);
  Traits failing;
  failing.fail_build = true;
  expect_error<std::invalid_argument>([&] { model->add(dense_layer(2, "bad", failing)); }, "build refused");
  EXPECT_TRUE(in->outbound_layers().empty());
  model->add(dense_layer(2, "good"));
  EXPECT_NO_THROW(model->map(nullptr, false, nullptr));
}

TEST(ModelStructure, LayerOfAnotherModelIsRefused) {
  auto first = new_model();
  first->add(input_layer(4, 4, 1, 8, 0, "in"));
  auto owned = dense_layer(2, "owned");
  first->add(owned);
  auto second = new_model();
  second->add(input_layer(4, 4, 1, 8, 0, "in2"));
  expect_error<std::invalid_argument>([&] { second->add(owned); }, "The layer 'owned' already belongs to a model.");
  EXPECT_EQ(owned->inbound_layers()[0], first->get_layer(size_t{0}));

  // Once popped, the layer is free again.
  first->pop_layer();
  EXPECT_NO_THROW(second->add(owned));

  // The single, unlinked layer of a one-layer model belongs to it too, until
  // the model is gone.
  auto alone = new_model();
  auto single = input_layer(4, 4, 1, 8, 0, "single");
  alone->add(single);
  auto third = new_model();
  expect_error<std::invalid_argument>([&] { third->add(single); }, "The layer 'single' already belongs to a model.");
  EXPECT_EQ(third->get_layer_count(), 0u);
  alone.reset();
  EXPECT_NO_THROW(third->add(single));
}

// An InputData added without inbound takes the last layer as its inbound
// like any other layer, and an input layer may only follow a Quantizer.
TEST(ModelStructure, InputDataAfterALayerOtherThanAQuantizerIsRefused) {
  auto model = new_model();
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  model->add(in);
  auto dense = dense_layer(2, "dense");
  model->add(dense);
  // Of the dense layer's sign and width, so that only the link is wrong.
  auto stray = input_layer(4, 4, 1, 8, 1, "stray");
  expect_error<std::runtime_error>([&] { model->add(stray); },
                                   "Input layers cannot have inbound layers other than a Quantizer.");
  EXPECT_EQ(model->get_layer_count(), 2u);
  EXPECT_EQ(model->get_layers().back(), dense);
  EXPECT_TRUE(dense->outbound_layers().empty());
  // The model takes further layers after the last one as before.
  auto after = dense_layer(2, "after");
  model->add(after);
  EXPECT_EQ(after->inbound_layers(), (std::vector<std::shared_ptr<Layer>>{dense}));

  // After a Quantizer it is linked to it.
  auto quantized = new_model();
  quantized->add(real_layer(LayerType::Quantizer, {{"output_bits", 8}, {"input_width", 4}, {"input_height", 4},
                                                   {"input_channels", 1}, {"output_signed", 0}, {"channels_first", 0}},
                            "q"));
  auto behind = input_layer(4, 4, 1, 8, 0, "behind");
  quantized->add(behind);
  ASSERT_EQ(behind->inbound_layers().size(), 1u);
  EXPECT_EQ(behind->inbound_layers()[0]->get_name(), "q");
}

TEST(ModelStructure, DefaultNames) {
  auto model = new_model();
  model->add(input_layer(4, 4, 1));
  EXPECT_EQ(model->get_layer(size_t{0})->get_name(), "InputData_1");
  model->add(dense_layer(2));
  model->add(dense_layer(2));
  EXPECT_EQ(model->get_layer(2)->get_name(), "Fake_3");
  model->pop_layer();
  model->add(dense_layer(2));
  EXPECT_EQ(model->get_layer(2)->get_name(), "Fake_3");
  // A taken candidate moves the counter on.
  auto model2 = new_model();
  model2->add(input_layer(4, 4, 1, 8, 0, "Fake_2"));
  model2->add(dense_layer(2));
  EXPECT_EQ(model2->get_layer(1)->get_name(), "Fake_3");
}

// Numbers found taken are skipped by the next default name, until a layer
// leaves or is renamed and its number is free again.
TEST(ModelStructure, DefaultNamesAfterTakenNumbers) {
  auto model = new_model();
  model->add(input_layer(4, 4, 1, 8, 0, "in"));
  model->add(dense_layer(2, "Fake_3"));
  auto fourth = dense_layer(2, "Fake_4");
  model->add(fourth);
  const auto names_added = [&](int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      model->add(dense_layer(2));
      names.push_back(model->get_layer(model->get_layer_count() - 1)->get_name());
    }
    return names;
  };
  EXPECT_EQ(names_added(2), (std::vector<std::string>{"Fake_5", "Fake_6"}));
  model->pop_layer();
  EXPECT_EQ(names_added(1), std::vector<std::string>{"Fake_6"});
  model->pop_layer();
  model->pop_layer();
  fourth->set_name("four");
  EXPECT_EQ(names_added(2), (std::vector<std::string>{"Fake_4", "Fake_5"}));
}

TEST(ModelStructure, Lookups) {
  auto model = new_model();
  EXPECT_EQ(model->get_macs(), 0u);
  EXPECT_EQ(model->get_ip_version(), IpVersion::none);
  expect_error<std::invalid_argument>([&] { model->input_shape(); }, "Can't get input dimensions on empty model.");
  expect_error<std::invalid_argument>([&] { model->output_shape(); }, "Can't get output dimensions on empty model.");
  expect_error<std::invalid_argument>([&] { model->input_signed(); }, "No layer at index 0.");
  model->add(input_layer(4, 4, 1, 8, 0, "in"));
  model->add(dense_layer(2, "d"));
  EXPECT_EQ(model->get_layer("d"), model->get_layer(1));
  const ModelImpl& constant = *model;
  EXPECT_EQ(constant.get_layer("in"), constant.get_layer(size_t{0}));
  expect_error<std::invalid_argument>([&] { model->get_layer(2); }, "No layer at index 2.");
  expect_error<std::invalid_argument>([&] { constant.get_layer(""); }, "The layer named '' doesn't exist.");
}

// Layers can be renamed while the model holds them: lookups, the name check
// of add and the membership of inbound layers follow the new names, and of
// two layers renamed alike the first in the list is found.
TEST(ModelStructure, LookupsFollowRenames) {
  auto model = new_model();
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  auto a = dense_layer(2, "a");
  auto b = dense_layer(2, "b");
  model->add(in);
  model->add(a);
  model->add(b);
  a->set_name("renamed");
  EXPECT_EQ(model->get_layer("renamed"), a);
  expect_error<std::invalid_argument>([&] { model->get_layer("a"); }, "The layer named 'a' doesn't exist.");
  model->add(dense_layer(2, "a"), {a});
  expect_error<std::invalid_argument>([&] { model->add(dense_layer(2, "renamed")); },
                                      "Cannot have multiple layers with the same name: renamed.");
  b->set_name("renamed");
  EXPECT_EQ(model->get_layer("renamed"), a);
  // b, listed after a under the same name, is still one of the model's.
  model->add(dense_layer(2, "c"), {b});
  model->pop_layer();
  model->pop_layer();
  a->set_name("x");
  EXPECT_EQ(model->get_layer("renamed"), b);
  model->pop_layer();
  expect_error<std::invalid_argument>([&] { model->get_layer("renamed"); },
                                      "The layer named 'renamed' doesn't exist.");
  // A layer that left the model no longer moves its lookups.
  b->set_name("x2");
  EXPECT_EQ(model->get_layer("x"), a);
}

TEST(ModelStructure, InputSignedFollowsTheInputLayer) {
  for (const auto& [value, expected] : std::vector<std::pair<int, bool>>{{0, false}, {1, true}, {2, true}}) {
    auto model = new_model();
    model->add(input_layer(4, 4, 1, 8, value));
    EXPECT_EQ(model->input_signed(), expected) << value;
  }
}

TEST(ModelStructure, PopLayer) {
  auto model = new_model();
  model->pop_layer();
  EXPECT_EQ(model->get_layer_count(), 0u);
  model->map(nullptr, false, nullptr);
  model->pop_layer();  // empty: nothing changes, the mapping stays current
  EXPECT_FALSE(model->needs_map_layers());

  auto in = input_layer(4, 4, 1);
  auto d = dense_layer(2);
  model->add(in);
  model->add(d);
  model->pop_layer();
  EXPECT_TRUE(in->outbound_layers().empty());
  EXPECT_EQ(d->inbound_layers()[0], in);  // the removed layer keeps its own list
  EXPECT_EQ(model->get_layer_count(), 1u);
  EXPECT_TRUE(model->needs_map_layers());
}

}  // namespace
}  // namespace lumeq
