// Models mapped end to end onto a Wisp device through Model::map: the
// hybrid and hardware backends, the IP-version backend's Wisp objects and
// the sequence builder, with the program read back through ProgramInfo.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain.h"
#include "common/expect_error.h"
#include "mapping/layer_graph.h"
#include "mapping/layer_mapping.h"
#include "mapping/map_constraints.h"
#include "mapping/sequence.h"
#include "program/program_info.h"

namespace lumeq {
namespace {

using testing::Chain;
using testing::FakeDevice;
using testing::Recurrent;

const hw::Ident kTnpR{1, 2, 0, 0};

// A Wisp board without hardware: one TNP-R in its mesh.
std::shared_ptr<Device> wisp_board() {
  return std::make_shared<FakeDevice>(
      Wisp_FPGA, Mesh(IpVersion::wisp, {}, {}, {}, {np::Info(kTnpR, {hw::Type::TNP_R})}, {}));
}

// in (8-bit, 16 steps, 64 channels) [-> front] -> r0 -> r1 -> deq, where
// front is a recurrent layer the TNP-R cannot take (48 states).
void recurrent_chain(Chain* chain, bool front) {
  chain->input(8, 16, 64);
  std::string before = "in";
  if (front) {
    chain->recurrent("front", Recurrent{48}, before);
    before = "front";
  }
  chain->recurrent("r0", Recurrent{}, before);
  chain->recurrent("r1", Recurrent{}, "r0");
  chain->dequantizer("deq", "r1");
}

std::vector<std::string> names_of(const std::vector<std::shared_ptr<Layer>>& layers) {
  std::vector<std::string> names;
  for (const auto& layer : layers) {
    names.push_back(layer->get_name());
  }
  return names;
}

// The one hardware sequence of the chain r0 -> r1 -> deq, read back.
void expect_chain_sequence(const Sequence& sequence, const Shape& input) {
  EXPECT_EQ(sequence.backend(), BackendType::Hardware);
  EXPECT_EQ(sequence.name(), "HW/r0-deq");
  ASSERT_EQ(sequence.passes().size(), 1u);
  EXPECT_EQ(names_of(sequence.passes()[0]->layers), (std::vector<std::string>{"r0", "r1", "deq"}));

  const ByteView program = sequence.program();
  ASSERT_NE(program.data, nullptr);
  // Reading it back also checks that it carries the library's version.
  const ProgramInfo info(program.data, program.size);
  EXPECT_EQ(info.device_version(), Wisp_FPGA);
  EXPECT_EQ(info.input_dims(), input);
  EXPECT_EQ(info.output_dims(), (Shape{1, 16, 64}));
  ASSERT_EQ(info.number_of_passes(), 1u);
  // The pass holds the input/output record, empty on Wisp, then the chain's
  // one record: registers, FSRAM weights and TSRAM variables, a track each.
  const auto* records = info.pass(0).records();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE(!records->Get(0)->track_spans() || records->Get(0)->track_spans()->size() == 0);
  ASSERT_NE(records->Get(1)->track_spans(), nullptr);
  EXPECT_EQ(records->Get(1)->track_spans()->size(), 3u);

  const Sequence::ProgramParts parts = sequence.program_parts();
  EXPECT_EQ(parts.program_info.data, program.data);
  EXPECT_EQ(parts.program_info.size + parts.program_data.size, program.size);
  EXPECT_EQ(parts.program_data.data, program.data + parts.program_info.size);
}

class WispModelMapping : public ::testing::TestWithParam<bool> {};

TEST_P(WispModelMapping, ARecurrentChainBecomesOneHardwareSequence) {
  const bool hw_only = GetParam();
  Chain chain;
  recurrent_chain(&chain, false);
  const auto device = wisp_board();
  chain.model().map(device, hw_only);

  const auto& sequences = chain.model().sequences();
  ASSERT_EQ(sequences.size(), 1u);
  expect_chain_sequence(*sequences[0], Shape{1, 16, 64});
  EXPECT_EQ(chain.model().device(), device);
  // Only the chain's first layer holds the TNP-R, sized for the whole chain.
  const LayerMapping* mapping = find_layer_mapping(*chain["r0"]);
  ASSERT_NE(mapping, nullptr);
  ASSERT_EQ(mapping->components->size(), 1u);
  const hw::Component& tnp_r = mapping->components->front();
  EXPECT_EQ(tnp_r.type, hw::Type::TNP_R);
  EXPECT_EQ(tnp_r.ident, kTnpR);
  EXPECT_GT(tnp_r.mem_info.fsram_64b_size, 0u);
  EXPECT_GT(tnp_r.mem_info.tsram_51b_size, 0u);

  // Mapping again, the other way, over the layers' earlier mappings gives
  // the same program.
  const ByteView first = sequences[0]->program();
  const std::vector<uint8_t> before(first.data, first.data + first.size);
  chain.model().map(device, !hw_only);
  ASSERT_EQ(chain.model().sequences().size(), 1u);
  const ByteView again = chain.model().sequences()[0]->program();
  EXPECT_EQ(std::vector<uint8_t>(again.data, again.data + again.size), before);
}

INSTANTIATE_TEST_SUITE_P(HybridAndHardwareOnly, WispModelMapping, ::testing::Bool());

TEST(WispModelMapping, ALayerTheDeviceCannotTakeGoesToSoftware) {
  Chain chain;
  recurrent_chain(&chain, true);
  chain.model().map(wisp_board());

  const auto& sequences = chain.model().sequences();
  ASSERT_EQ(sequences.size(), 2u);
  EXPECT_EQ(sequences[0]->backend(), BackendType::Software);
  EXPECT_EQ(sequences[0]->program().data, nullptr);
  ASSERT_EQ(sequences[0]->passes().size(), 1u);
  EXPECT_EQ(names_of(sequences[0]->passes()[0]->layers), std::vector<std::string>{"front"});
  expect_chain_sequence(*sequences[1], Shape{1, 16, 64});
}

// in -> r0 (512 outputs) -> r1: r0 is too wide for the TNP-R, so in hybrid
// mode r1 would start the chain on r0's 512 channels, more than the chain
// input may hold; both run on the CPU.
TEST(WispModelMapping, AChainStartingAfterACpuLayerIsCheckedAsTheFirstLayer) {
  Chain chain;
  chain.input(8, 8, 4);
  chain.recurrent("r0", Recurrent{8, 512}, "in");
  chain.recurrent("r1", Recurrent{8, 4}, "r0");
  chain.model().map(wisp_board());
  const auto& sequences = chain.model().sequences();
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0]->name(), "SW/r0-r1");
  test::expect_error<std::runtime_error>([&] { chain.model().map(wisp_board(), true); },
                                         "Cannot map layer 'r0'. Output channels exceeds max limit of 256 for TNP-R.");
}

TEST(WispModelMapping, HardwareOnlyRefusesTheLayerTheDeviceCannotTake) {
  Chain chain;
  recurrent_chain(&chain, true);
  test::expect_error<std::runtime_error>([&] { chain.model().map(wisp_board(), true); },
                                         "Cannot map layer 'front'. State channels must be a power of 2. (got 48).");
  EXPECT_EQ(chain.model().device(), nullptr);
}

TEST(WispModelMapping, AModelOfAnotherIpVersionIsRefused) {
  Chain chain;
  chain.input(8, 4, 4);
  const auto params = LayerParams::create(LayerType::Dense1D, testing::dense_params(4));
  chain.model().add(Layer::create(params.get(), "dense"));
  test::expect_error<std::runtime_error>([&] { chain.model().map(wisp_board()); },
                                         "The IP version of the model and device must be identical.");
}

// A constraints subclass that hands the layer no TNP-R.
class NoNps : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;
  std::vector<hw::Ident> select_nps(const std::vector<hw::Ident>&, size_t, hw::Type) const override { return {}; }
};

TEST(WispModelMapping, ConstraintsThatGiveNoProcessorLeaveTheChainInSoftware) {
  Chain chain;
  recurrent_chain(&chain, false);
  const auto device = wisp_board();
  chain.model().map(device, false, std::make_shared<NoNps>(device));
  const auto& sequences = chain.model().sequences();
  ASSERT_FALSE(sequences.empty());
  for (const auto& sequence : sequences) {
    EXPECT_EQ(sequence->backend(), BackendType::Software);
  }
  test::expect_error<std::runtime_error>([&] { chain.model().map(device, true, std::make_shared<NoNps>(device)); },
                                         "Cannot map layer 'r0'. Not enough hardware components of type TNP_R "
                                         "available. 1 is needed but 0 are available.");
}

// The small edition's whole path through Model::add: in (signed 16-bit,
// `steps` steps, one channel) -> rec (32-bit outputs) -> post, whose data
// input is the chain's own input, [-> deq].
class PostProcessingModel {
 public:
  static constexpr uint32_t kSteps = 16;

  explicit PostProcessingModel(bool dequantizer, uint32_t steps = kSteps) {
    add(LayerType::InputData,
        {{"input_bits", 16},
         {"input_width", 1},
         {"input_height", static_cast<int>(steps)},
         {"input_channels", 1},
         {"input_signed", 1}},
        "in", {});
    add(LayerType::StatefulRecurrent,
        {{"stateful_channels", 64}, {"output_channels", 1}, {"subsample", 1}, {"buffer_bits", 32},
         {"output_bits", 32}, {"post_op_buffer_bits", 32}, {"internal_state_bits", 16}, {"activation", 0}},
        "rec", {});
    add(LayerType::WispPostProcessing, {{"buffer_bits", 32}}, "post", {"rec", "in"});
    if (dequantizer) {
      add(LayerType::Dequantizer, {}, "deq", {});
    }
    // The values the TNP-R takes for the recurrent layer before the stage.
    var("rec", "output_scales").data<uint8_t>()[0] = 1;
  }

  Model& model() { return *model_; }
  Dense& var(const std::string& layer, const std::string& name) {
    return *static_cast<LayerImpl&>(*model_->get_layer(layer)).variables_impl().get(name);
  }

 private:
  void add(LayerType type, const std::map<std::string, int>& params, const std::string& name,
           const std::vector<std::string>& inbounds) {
    std::vector<std::shared_ptr<Layer>> links;
    for (const auto& inbound : inbounds) {
      links.push_back(model_->get_layer(inbound));
    }
    const auto p = LayerParams::create(type, params);
    model_->add(Layer::create(p.get(), name), links);
  }

  std::unique_ptr<Model> model_ = Model::create();
};

// Predicted on the CPU: with the recurrent layer's other variables zero its
// rescaled output is 0, so the stage compares the mean of |input| over the
// steps with its threshold.
TEST(WispModelMapping, PostProcessingPredictedOnTheCpu) {
  const uint32_t steps = PostProcessingModel::kSteps;
  PostProcessingModel m(true);
  EXPECT_EQ(m.model().get_layer("post")->inbound_layers(),
            (std::vector<std::shared_ptr<Layer>>{m.model().get_layer("rec"), m.model().get_layer("in")}));
  m.var("post", "threshold").data<uint16_t>()[0] = 300;
  const uint32_t samples = 4;
  std::shared_ptr<Dense> inputs = Dense::create(TensorType::int16, Shape{samples, 1, steps, 1}, Dense::Layout::RowMajor);
  auto value = [](uint32_t n, uint32_t t) { return static_cast<int16_t>(int((n * 263 + t * 97) % 1500) - 750); };
  for (uint32_t n = 0; n < samples; ++n) {
    for (uint32_t t = 0; t < steps; ++t) {
      inputs->data<int16_t>()[n * steps + t] = value(n, t);
    }
  }
  const auto predicted = m.model().predict(inputs, 0);
  ASSERT_EQ(predicted->dimensions(), (Shape{samples, 1, 1, 1}));
  std::vector<float> expected;
  std::vector<float> got;
  for (uint32_t n = 0; n < samples; ++n) {
    int64_t sum = 0;
    for (uint32_t t = 0; t < steps; ++t) {
      sum += std::abs(int{value(n, t)});
    }
    expected.push_back(300 < sum / steps ? 1.0f : 0.0f);
    got.push_back(predicted->data<float>()[n]);
  }
  EXPECT_EQ(got, expected);
}

// Mapped on a Wisp board the stage ends the TNP-R chain: one hardware
// sequence whose program flags the anomaly detection. Nothing may follow it
// on the TNP-R, so behind a Dequantizer the chain stays in software.
TEST(WispModelMapping, PostProcessingMappedOnAWispBoard) {
  for (const auto& [steps, hw_only] : {std::pair{16u, false}, {16u, true}, {32u, false}, {32u, true}}) {
    SCOPED_TRACE(::testing::Message() << steps << " steps, hardware only " << hw_only);
    PostProcessingModel m(false, steps);
    m.model().map(wisp_board(), hw_only);
    const auto& sequences = m.model().sequences();
    ASSERT_EQ(sequences.size(), 1u);
    const Sequence& sequence = *sequences[0];
    EXPECT_EQ(sequence.backend(), BackendType::Hardware);
    EXPECT_EQ(sequence.name(), "HW/rec-post");
    ASSERT_EQ(sequence.passes().size(), 1u);
    EXPECT_EQ(names_of(sequence.passes()[0]->layers), (std::vector<std::string>{"rec", "post"}));
    const ByteView program = sequence.program();
    ASSERT_NE(program.data, nullptr);
    const ProgramInfo info(program.data, program.size);
    EXPECT_EQ(info.input_dims(), (Shape{1, steps, 1}));
    EXPECT_EQ(info.output_dims(), (Shape{1, 1, 1}));
    EXPECT_TRUE(info.anomaly_detection());
  }

  PostProcessingModel m(true);
  m.model().map(wisp_board(), false);
  ASSERT_FALSE(m.model().sequences().empty());
  for (const auto& sequence : m.model().sequences()) {
    EXPECT_EQ(sequence->backend(), BackendType::Software);
  }
  test::expect_error<std::runtime_error>([&] { m.model().map(wisp_board(), true); },
                                         "Cannot map layer 'post'. Dequantizer/WispPostProcessing must be the last "
                                         "layer.");
}

// A chain the TNP-R cannot take (12 time steps) runs on the CPU in hybrid
// mode, its post-processing stage with it: the stage alone has nothing to
// run on. Hardware-only mode names the reason.
TEST(WispModelMapping, PostProcessingOfAChainTheDeviceCannotTakeRunsOnTheCpu) {
  PostProcessingModel m(false, 12);
  m.model().map(wisp_board(), false);
  const auto& sequences = m.model().sequences();
  ASSERT_FALSE(sequences.empty());
  for (const auto& sequence : sequences) {
    EXPECT_EQ(sequence->backend(), BackendType::Software);
  }
  const std::shared_ptr<Dense> inputs = Dense::create(TensorType::int16, Shape{2, 1, 12, 1}, Dense::Layout::RowMajor);
  EXPECT_EQ(m.model().forward(inputs, 0)->dimensions(), (Shape{2, 1, 1, 1}));

  test::expect_error<std::runtime_error>([&] { m.model().map(wisp_board(), true); },
                                         "Cannot map layer 'rec'. Time steps must be a power of 2. (got 12).");
}

}  // namespace
}  // namespace lumeq
