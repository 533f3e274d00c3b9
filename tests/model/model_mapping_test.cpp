/*
 * Tests how ModelImpl::map and the lazy re-mapping behind sequences() work with a recording
 * software backend in the registry. They cover which layers end up in sequences, when
 * needs_map_layers turns on and off, which map arguments are refused and that a refusal changes
 * nothing, and how a failing backend leaves the model. One test shows that an automatic re-mapping
 * passes the backend a plain MapConstraints copy rather than the subclass given earlier. Compile
 * is checked last, including how adding or popping layers drops the learning parameters.
 */
#include <gtest/gtest.h>

#include "mapping/fake_device.h"
#include "mapping/map_constraints.h"
#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

class ModelMapping : public WithRecordingBackend {
 protected:
  std::unique_ptr<ModelImpl> model = std::make_unique<ModelImpl>();
  // A device with this hardware version, used to build map constraints and to be compared with a
  // device of another version.
  std::shared_ptr<Device> v2_device = testing::FakeDevice::make(HwVersion{0xBC, 0xA2, 0, 1});
};

// A subclass whose hook automatic re-mappings do not keep.
class HookedConstraints : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;
  // A no-op override, so the object has a type other than MapConstraints, which the test below can
  // tell apart.
  void next_layer_handler(const std::string&) const override {}
};

TEST_F(ModelMapping, EmptyAndInputOnlyModelsMapToNoSequence) {
  // Mapping an empty model gives no sequences and leaves nothing stale.
  model->map(nullptr, false, nullptr);
  EXPECT_TRUE(model->sequences().empty());
  EXPECT_FALSE(model->needs_map_layers());
  model->add(input_layer(4, 4, 1));
  // Adding a layer makes the mapping stale, even when that layer is an input.
  EXPECT_TRUE(model->needs_map_layers());
  // sequences() maps again and clears the flag, but an input-only model never reaches the backend.
  EXPECT_TRUE(model->sequences().empty());
  EXPECT_FALSE(model->needs_map_layers());
  EXPECT_EQ(backend_->maps, 0);
}

TEST_F(ModelMapping, SoftwareMappingAndStaleness) {
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  auto d = dense_layer(2, "d");
  model->add(in);
  model->add(d);
  model->map(nullptr, false, nullptr);
  EXPECT_EQ(model->backend_type(), BackendType::Software);
  EXPECT_EQ(model->device(), nullptr);
  ASSERT_EQ(model->sequences().size(), 1u);
  EXPECT_EQ(model->sequences()[0]->name(), "SW/d");  // the InputData layer is not mapped
  EXPECT_EQ(backend_->maps, 1);

  // Setting a variable makes the mapping stale; the next use maps again.
  d->variables().set("threshold", Dense::create(TensorType::int32, Shape{2}, Dense::Layout::RowMajor));
  EXPECT_TRUE(model->needs_map_layers());
  // Reading sequences() alone is enough to trigger the re-mapping.
  model->sequences();
  EXPECT_EQ(backend_->maps, 2);
  // The re-mapping also clears the layer's modified flag.
  EXPECT_FALSE(d->is_modified());
}

TEST_F(ModelMapping, MapArgumentsAreChecked) {
  model->add(input_layer(4, 4, 1));
  model->add(dense_layer(2));
  model->map(nullptr, false, nullptr);
  auto constraints = std::make_shared<MapConstraints>(v2_device);
  // A mapping without a device cannot take constraints.
  expect_error<std::runtime_error>([&] { model->map(nullptr, false, constraints); },
                                   "A software mapping is not compatible with map constraints.");
  // Mapping on hardware only needs a device.
  expect_error<std::runtime_error>([&] { model->map(nullptr, true, nullptr); },
                                   "Cannot map on hardware only without device.");
  // This device differs from v2_device only in the last version field, which is enough to refuse
  // the constraints made for v2_device.
  auto other = testing::FakeDevice::make(HwVersion{0xBC, 0xA2, 0, 2});
  expect_error<std::runtime_error>(
      [&] { model->map(other, false, constraints); },
      "The device 188.162.0.2 is not compatible with the map constraints from device 188.162.0.1.");
  EXPECT_FALSE(model->needs_map_layers());  // refused before any change
}

TEST_F(ModelMapping, IpVersionOfModelAndDevice) {
  Traits v1;
  v1.ip = IpVersion::v1;
  model->add(input_layer(4, 4, 1));
  model->add(dense_layer(2, "", v1));
  // A layer with IP version v1 cannot go onto v2_device.
  expect_error<std::runtime_error>([&] { model->map(v2_device, false, nullptr); },
                                   "The IP version of the model and device must be identical.");
  // A model of version-0 layers reaches the hybrid backend and the v2 back
  // end, whose checks read parameters the fake layer does not carry.
  auto neutral = std::make_unique<ModelImpl>();
  neutral->add(input_layer(4, 4, 1));
  neutral->add(dense_layer(2));
  expect_error<std::invalid_argument>([&] { neutral->map(v2_device, false, nullptr); },
                                      "Key weights_bits not found");
}

TEST_F(ModelMapping, GraphEndsAreChecked) {
  auto in = input_layer(4, 4, 1, 8, 0, "in");
  auto a = dense_layer(2, "a");
  auto b = dense_layer(2, "b");
  model->add(in);
  model->add(a);
  // Giving `in` as b's inbound makes a branch, leaving a as a dangling end.
  model->add(b, {in});  // a now has no successor
  expect_error<std::runtime_error>([&] { model->map(nullptr, false, nullptr); },
                                   "Cannot map layer 'a'. The output layer 'a' should be the last layer.");
  // The refused mapping leaves the model still marked for mapping.
  EXPECT_TRUE(model->needs_map_layers());
}

TEST_F(ModelMapping, FailedMappingLeavesTheModelUnmapped) {
  model->add(input_layer(4, 4, 1));
  model->add(dense_layer(2));
  model->map(nullptr, false, nullptr);
  ASSERT_EQ(model->sequences().size(), 1u);
  // A backend that maps nothing and reports an error on the first layer it is given.
  struct Refusing : Backend {
    MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>*,
                           std::shared_ptr<MapConstraints>) override {
      MappingStatusGroup group;
      group.add(MappingStatus::layer_error(*layers->front(), "No room."));
      return group;
    }
    BackendType type() const override { return BackendType::Software; }
  };
  get_backends()[BackendType::Software] = std::make_shared<Refusing>();
  expect_error<std::runtime_error>([&] { model->map(nullptr, false, nullptr); }, "Cannot map layer 'Fake_2'. No room.");
  // The failure leaves the model marked as unmapped even though an earlier mapping had succeeded.
  EXPECT_TRUE(model->needs_map_layers());
  get_backends()[BackendType::Software] = backend_;
  // With the recording backend back, sequences() maps again and gets one sequence.
  EXPECT_EQ(model->sequences().size(), 1u);
}

TEST_F(ModelMapping, AutomaticRemapUsesAPlainCopyOfTheConstraints) {
  auto constraints = std::make_shared<HookedConstraints>(v2_device);
  std::vector<std::shared_ptr<Sequence>> none;
  // Records the constraints and the device without mapping anything; the layers added next make
  // the mapping stale.
  model->set_mapped(constraints, BackendType::Software, &none);
  EXPECT_EQ(model->device(), v2_device);
  model->add(input_layer(4, 4, 1));
  model->add(dense_layer(2));
  // This re-mapping passes the backend a new MapConstraints for the same device instead of the
  // HookedConstraints object.
  model->sequences();
  ASSERT_NE(backend_->constraints, nullptr);
  EXPECT_NE(backend_->constraints, constraints);
  EXPECT_EQ(typeid(*backend_->constraints), typeid(MapConstraints));
  EXPECT_EQ(backend_->constraints->device(), v2_device);
}

TEST_F(ModelMapping, Compile) {
  auto params = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 2},
                                                                         {"num_classes", 0},
                                                                         {"initial_plasticity", 0.5},
                                                                         {"learning_competition", 0.1},
                                                                         {"min_plasticity", 0.1},
                                                                         {"plasticity_decay", 0.1}});
  expect_error<std::runtime_error>([&] { model->compile(*params); }, "Cannot compile an empty model.");
  auto fc = learning_layer(4, "fc");
  model->add(input_layer(4, 1, 1, 1));
  model->add(fc);
  // Mapped before compiling, to show below that compiling marks the mapping stale.
  model->map(nullptr, false, nullptr);
  model->compile(*params);
  ASSERT_NE(model->learning(), nullptr);
  // The model keeps its own copy of the parameters, equal to them but at another address.
  EXPECT_NE(model->learning(), params.get());
  EXPECT_EQ(*model->learning(), *params);
  EXPECT_EQ(fc->learning(), model->learning());
  EXPECT_TRUE(model->needs_map_layers());  // the layer changed
  expect_error<std::runtime_error>([&] { model->compile(*params); }, "Model was already compiled.");

  // Adding a layer drops the learning parameters.
  model->add(dense_layer(2, "after"));
  EXPECT_EQ(model->learning(), nullptr);
  EXPECT_EQ(fc->learning(), nullptr);
  // The new last layer is a Dense1D fake, which cannot be trained.
  expect_error<std::invalid_argument>([&] { model->compile(*params); },
                                      "The last layer of the model is not trainable.");
  // Popping the compiled layer drops them too.
  model->pop_layer();
  model->compile(*params);
  model->pop_layer();
  EXPECT_EQ(model->learning(), nullptr);
  EXPECT_EQ(fc->learning(), nullptr);
}

}  // namespace
}  // namespace lumeq
