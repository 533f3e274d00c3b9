// Seeded random models of each generation, mapped in hybrid and hardware-only
// mode on random meshes. For every model: hybrid mode maps it; hardware-only
// mode maps it or refuses it with a reason, never with the text of a check
// that a correct mapping never trips; a model mapped twice gives the same
// programs; and mapping leaves what the CPU computes unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/seeded_variables.h"
#include "fake_device.h"
#include "layer_graph.h"
#include "skip_numbers.h"
#include "mapping/sequence.h"
#include "model/dense.h"
#include "v2/v2_device.h"

namespace lumeq {
namespace {

using testing::Graph;
using testing::Params;
using T = hw::Type;

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  int pick(std::initializer_list<int> values) {
    return *(values.begin() + between(0, static_cast<int>(values.size()) - 1));
  }
  bool chance(int percent) { return between(1, 100) <= percent; }

 private:
  std::mt19937 engine_;
};

// Where a layer kind may stand in a chain.
enum class Role { Input, Body, Tail, Last };

// One layer kind: its generation, where it stands, and random parameters
// (combinations that do not fit the input are left to the catalogue, which
// refuses them).
struct LayerKind {
  IpVersion generation;
  LayerType type;
  Role role;
  std::function<Params(Random&)> params;
};

Params pooling_v2(Random& r, Params p) {
  p["pool_type"] = r.pick({0, 0, 0, 1, 2});
  p["pool_size"] = p["pool_type"] == 1 ? r.pick({1, 2}) : r.pick({-1, -1, 3});
  p["pool_stride"] = p["pool_type"] == 1 ? r.pick({-1, 1, 2}) : -1;
  return p;
}

Params padding_v2(Random& r, Params p) {
  p["padding"] = r.pick({0, 1, 1, 2});
  return p;
}

Params bits_v2(Random& r, Params p) {
  p["output_bits"] = r.pick({4, 8, 8});
  p["buffer_bits"] = 32;
  p["activation"] = r.pick({0, 1, 1, 2});
  return p;
}

Params pooling_v1(Random& r, Params p) {
  p["pool_type"] = r.pick({0, 0, 1, 2});
  const int window = p["pool_type"] == 1 ? r.pick({2, 3}) : -1;
  p["pooling_width"] = p["pooling_height"] = window;
  p["pooling_stride_x"] = p["pooling_stride_y"] = p["pool_type"] == 1 ? r.pick({-1, 2}) : -1;
  return p;
}

const std::vector<LayerKind>& layer_kinds() {
  static const std::vector<LayerKind> kinds = {
      {IpVersion::v2, LayerType::InputData, Role::Input,
       [](Random& r) {
         return testing::input_params(r.between(1, 16), r.between(1, 16), r.pick({1, 3, 8, 16}), r.pick({4, 8}));
       }},
      {IpVersion::v2, LayerType::InputConv2D, Role::Input,
       [](Random& r) {
         Params p = {{"input_x", r.between(3, 16)}, {"input_y", r.between(3, 16)}, {"input_channels", r.pick({1, 3})},
                     {"kernel_size", r.pick({1, 3, 5})}, {"filters", r.between(1, 32)},
                     {"kernel_stride", r.pick({1, 2})}};
         p = bits_v2(r, pooling_v2(r, padding_v2(r, p)));
         p["pool_type"] = p["pool_type"] == 2 ? 0 : p["pool_type"];
         return p;
       }},
      {IpVersion::v2, LayerType::Conv2D, Role::Body,
       [](Random& r) {
         Params p = {{"filters", r.between(1, 32)}, {"kernel_size", r.pick({1, 3, 3, 5})},
                     {"kernel_stride", r.pick({1, 1, 2})}, {"weights_bits", r.pick({4, 8})}};
         return bits_v2(r, pooling_v2(r, padding_v2(r, p)));
       }},
      {IpVersion::v2, LayerType::DepthwiseConv2D, Role::Body,
       [](Random& r) {
         Params p = {{"kernel_size", r.pick({3, 5})}, {"kernel_stride", r.pick({1, 1, 2})},
                     {"weights_bits", r.pick({4, 8})}};
         return bits_v2(r, pooling_v2(r, padding_v2(r, p)));
       }},
      {IpVersion::v2, LayerType::Conv2DTranspose, Role::Body,
       [](Random& r) {
         return bits_v2(r, {{"filters", r.between(1, 32)}, {"kernel_size", r.pick({3, 4})}});
       }},
      {IpVersion::v2, LayerType::DepthwiseConv2DTranspose, Role::Body,
       [](Random& r) { return bits_v2(r, {{"kernel_size", r.pick({3, 4})}}); }},
      {IpVersion::v2, LayerType::Dense1D, Role::Tail,
       [](Random& r) {
         Params p = bits_v2(r, {{"units", r.between(1, 64)}});
         p["activation"] = r.pick({0, 1});
         return p;
       }},
      {IpVersion::v2, LayerType::Dequantizer, Role::Last, [](Random&) { return Params{}; }},

      {IpVersion::v1, LayerType::InputData, Role::Input,
       [](Random& r) {
         return testing::input_params(r.between(1, 16), r.between(1, 16), r.between(1, 16), r.pick({1, 2, 4}));
       }},
      {IpVersion::v1, LayerType::InputConvolutional, Role::Input,
       [](Random& r) {
         const int kernel = r.pick({1, 3, 5});
         return pooling_v1(r, {{"input_width", r.between(3, 16)}, {"input_height", r.between(3, 16)},
                               {"input_channels", r.pick({1, 3})}, {"kernel_width", kernel},
                               {"kernel_height", kernel}, {"padding", r.pick({0, 1})}, {"filters", r.between(1, 32)},
                               {"stride_x", 1}, {"stride_y", 1}, {"weights_bits", r.pick({2, 4, 8})},
                               {"activation", 1}, {"act_bits", r.pick({1, 2, 4})}, {"padding_value", 0}});
       }},
      {IpVersion::v1, LayerType::Convolutional, Role::Body,
       [](Random& r) {
         const int kernel = r.pick({1, 3, 5, 7});
         return pooling_v1(r, {{"kernel_width", kernel}, {"kernel_height", kernel}, {"padding", r.pick({0, 1})},
                               {"filters", r.between(1, 64)}, {"stride_x", r.pick({1, 1, 2})},
                               {"stride_y", r.pick({1, 1, 2})}, {"weights_bits", r.pick({1, 2, 4})},
                               {"activation", 1}, {"act_bits", r.pick({1, 2, 4})}});
       }},
      {IpVersion::v1, LayerType::SeparableConvolutional, Role::Body,
       [](Random& r) {
         const int kernel = r.pick({3, 5, 7});
         return pooling_v1(r, {{"kernel_width", kernel}, {"kernel_height", kernel}, {"padding", r.pick({0, 1})},
                               {"filters", r.between(1, 64)}, {"stride_x", 1}, {"stride_y", 1},
                               {"weights_bits", r.pick({2, 4})}, {"activation", 1},
                               {"act_bits", r.pick({1, 2, 4})}});
       }},
      {IpVersion::v1, LayerType::FullyConnected, Role::Tail,
       [](Random& r) {
         return Params{{"units", r.between(1, 64)}, {"weights_bits", r.pick({1, 2, 3, 4})},
                       {"activation", r.pick({0, 1})}, {"act_bits", r.pick({1, 2, 4})}};
       }},
  };
  return kinds;
}

std::vector<const LayerKind*> kinds_of(IpVersion generation, Role role) {
  std::vector<const LayerKind*> found;
  for (const LayerKind& kind : layer_kinds()) {
    if (kind.generation == generation && kind.role == role) {
      found.push_back(&kind);
    }
  }
  return found;
}

// A random model of the generation: an input layer, a chain of body layers
// among which a second-generation model has residual blocks (one or two
// convolutions merged with the block input by an Add or a Concatenate) and
// may open with blocks nested in a shortcut from the input, then maybe fully
// connected layers and a Dequantizer. Throws when the catalogue
// refuses a layer; the caller then draws another model.
class ModelDraw {
 public:
  ModelDraw(IpVersion generation, Random* random) : generation_(generation), r_(*random) {}

  void build(Graph* g) {
    g_ = g;
    if (generation_ == IpVersion::wisp) {
      recurrent_chain();
      return;
    }
    add(pick(Role::Input), {});
    const int body = r_.between(0, 4);
    for (int i = 0; i < body; ++i) {
      if (generation_ == IpVersion::v2 && i == 0 && r_.chance(50)) {
        nested_blocks();
        if (r_.chance(70)) {
          // A split right after the shortcut's merge: a layer, a residual
          // block on it, and a convolution to carry out the block's merge.
          add(pick(Role::Body), {});
          residual_block();
          add(LayerType::Conv2D, same_size_conv(r_.between(1, 32)), {last_});
        }
      } else if (generation_ == IpVersion::v2 && r_.chance(30)) {
        residual_block();
      } else {
        add(pick(Role::Body), {});
      }
    }
    const bool only_input = count_ == 1 && (*g_)[last_]->params()->layer_type() == LayerType::InputData;
    const int tails = only_input ? r_.pick({1, 2}) : r_.pick({0, 0, 1, 2});
    for (int i = 0; i < tails; ++i) {
      add(pick(Role::Tail), {});
    }
    if (!kinds_of(generation_, Role::Last).empty() && r_.chance(20)) {
      add(pick(Role::Last), {});
    }
  }

 private:
  const LayerKind& pick(Role role) {
    const auto kinds = kinds_of(generation_, role);
    return *kinds[static_cast<size_t>(r_.between(0, static_cast<int>(kinds.size()) - 1))];
  }

  Shape shape_of(const std::string& name) const { return (*g_)[name]->output_dimensions(); }

  std::string add(LayerType type, const Params& params, const std::vector<std::string>& inbounds) {
    const std::string name = "L" + std::to_string(count_++);
    g_->add(type, params, name, inbounds);
    last_ = name;
    return name;
  }
  std::string add(const LayerKind& kind, const std::vector<std::string>& inbounds) {
    return add(kind.type, kind.params(r_), inbounds);
  }

  // A convolution that keeps the width and height of its input.
  Params same_size_conv(int filters) {
    Params p = bits_v2(r_, {{"filters", filters}, {"kernel_size", r_.pick({1, 3})}, {"kernel_stride", 1},
                            {"padding", 1}, {"pool_type", 0}, {"pool_size", -1}, {"pool_stride", -1}});
    p["output_bits"] = 8;
    return p;
  }

  void residual_block() {
    const std::string block_input = last_;
    const uint32_t channels = shape_of(block_input)[2];
    const bool add_merge = r_.chance(60);
    std::string branch = block_input;
    const int convs = r_.between(1, 2);
    for (int c = 0; c < convs; ++c) {
      const int filters = add_merge && c + 1 == convs ? static_cast<int>(channels) : r_.between(1, 32);
      branch = add(LayerType::Conv2D, same_size_conv(filters), {branch});
    }
    std::string shortcut = block_input;
    if (r_.chance(30)) {
      shortcut = add(LayerType::Conv2D, same_size_conv(add_merge ? static_cast<int>(channels) : r_.between(1, 32)),
                     {block_input});
    }
    const std::vector<std::string> inbounds =
        r_.chance(50) ? std::vector<std::string>{branch, shortcut} : std::vector<std::string>{shortcut, branch};
    add(add_merge ? LayerType::Add : LayerType::Concatenate, add_merge ? testing::add_params() : Params{}, inbounds);
  }

  // A shortcut around a convolution and one or two residual blocks, from
  // the input when it comes first: the CPU runs the span a shortcut from the
  // input crosses, and the hardware may start again right after it.
  void nested_blocks() {
    const std::string outer_input = last_;
    const int channels = static_cast<int>(shape_of(outer_input)[2]);
    const bool add_merge = r_.chance(60);
    add(LayerType::Conv2D, same_size_conv(add_merge ? channels : r_.between(1, 32)), {outer_input});
    const int blocks = r_.between(1, 2);
    for (int b = 0; b < blocks; ++b) {
      residual_block();
    }
    std::string body = last_;
    if (add_merge && static_cast<int>(shape_of(body)[2]) != channels) {
      body = add(LayerType::Conv2D, same_size_conv(channels), {body});
    }
    const std::vector<std::string> inbounds =
        r_.chance(50) ? std::vector<std::string>{body, outer_input} : std::vector<std::string>{outer_input, body};
    add(add_merge ? LayerType::Add : LayerType::Concatenate, add_merge ? testing::add_params() : Params{}, inbounds);
  }

  // A small-edition model: signed input (1, steps, channels), one to three
  // StatefulRecurrent layers, then maybe a Dequantizer, or a
  // post-processing stage comparing the chain's output with its input.
  void recurrent_chain() {
    const bool stage = r_.chance(30);
    const int steps = r_.pick({8, 12, 16, 16, 32});
    const int channels = stage ? 1 : r_.pick({1, 4, 48, 64, 64, 256});
    const int states = r_.pick({8, 8, 16, 48, 64});
    const std::string input = add(LayerType::InputData,
                                  {{"input_bits", stage ? 16 : r_.pick({8, 16})}, {"input_width", 1},
                                   {"input_height", steps}, {"input_channels", channels}, {"input_signed", 1}},
                                  {});
    const int count = r_.between(1, 3);
    for (int i = 0; i < count; ++i) {
      Params p = {{"stateful_channels", r_.chance(80) ? states : r_.pick({8, 16, 48, 64})},
                  {"output_channels", r_.pick({1, 4, 8, 64, 300, 512})},
                  {"subsample", stage ? 1 : r_.pick({1, 1, 2, 8})}, {"buffer_bits", 32},
                  {"output_bits", r_.pick({8, 8, 16, 32})}, {"post_op_buffer_bits", 32},
                  {"internal_state_bits", 16}, {"activation", r_.pick({0, 1})}};
      if (stage && i + 1 == count) {
        p["output_channels"] = 1;
        p["output_bits"] = 32;
      }
      add(LayerType::StatefulRecurrent, p, {});
    }
    if (stage) {
      add(LayerType::WispPostProcessing, {{"buffer_bits", 32}}, {last_, input});
    } else if (r_.chance(30)) {
      add(LayerType::Dequantizer, {}, {});
    }
  }

  IpVersion generation_;
  Random& r_;
  Graph* g_ = nullptr;
  std::string last_;
  int count_ = 0;
};

// A random mesh of the generation: a few to many NPs, with or without an
// HRC, look-up tables and skip DMAs.
std::shared_ptr<Device> draw_device(IpVersion generation, Random& r) {
  if (generation == IpVersion::wisp) {
    std::vector<np::Info> nps;
    if (r.chance(90)) {
      nps.emplace_back(hw::Ident(1, 2, 0), std::set<T>{T::TNP_R});
    }
    return std::make_shared<testing::FakeDevice>(Wisp_FPGA, Mesh(IpVersion::wisp, {}, {}, {}, nps, {}));
  }
  if (generation == IpVersion::v2) {
    Mesh mesh = v2_test::v2_mesh(r.chance(70), static_cast<uint8_t>(r.between(1, 4)));
    mesh.skip_dmas.resize(static_cast<size_t>(r.between(0, 2)));
    if (r.chance(20)) {
      mesh.hrc.reset();
    }
    return std::make_shared<testing::FakeDevice>(Proto_v2, std::move(mesh));
  }
  std::vector<np::Info> nps;
  const int columns = r.between(1, 3);
  for (int col = 1; col <= columns; ++col) {
    for (uint8_t id = 0; id < 4; ++id) {
      const std::set<T> types = id < 2 ? std::set<T>{T::CNP1} : std::set<T>{T::CNP1, id == 2 ? T::FNP2 : T::FNP3};
      nps.emplace_back(hw::Ident(static_cast<uint8_t>(col), 1, id), types);
    }
  }
  return std::make_shared<testing::FakeDevice>(
      KX400_v1, Mesh(IpVersion::v1, hw::Ident(9, 0, 0), hw::Ident(9, 0, 1),
                     r.chance(80) ? std::optional<np::Info>(np::Info::hrc(false)) : std::nullopt, nps));
}

// A sample valid for the model's first layer.
std::shared_ptr<const Dense> draw_inputs(Model& model, Random& r) {
  const Layer& first = *model.get_layers().front();
  const Shape input = first.input_dimensions().front();
  const Shape shape{1, input[0], input[1], input[2]};
  const int bits = static_cast<int>(first.input_bits());
  const auto& params = *first.params();
  if (params.has("input_signed") && params.get("input_signed") != 0) {
    // Signed values within their width, stored in 8 or 16 bits.
    const bool wide = bits > 8;
    auto batch = Dense::create(wide ? TensorType::int16 : TensorType::int8, shape, Dense::Layout::RowMajor);
    const int high = (1 << (bits - 1)) - 1;
    for (uint64_t i = 0; i < shape.num_elements(); ++i) {
      const int value = r.between(-high - 1, high);
      if (wide) {
        batch->data<int16_t>()[i] = static_cast<int16_t>(value);
      } else {
        batch->data<int8_t>()[i] = static_cast<int8_t>(value);
      }
    }
    return std::shared_ptr<const Dense>(std::move(batch));
  }
  auto batch = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  const int high = (1 << std::min<int>(bits, 8)) - 1;
  for (uint64_t i = 0; i < shape.num_elements(); ++i) {
    batch->data<uint8_t>()[i] = static_cast<uint8_t>(r.between(0, high));
  }
  return std::shared_ptr<const Dense>(std::move(batch));
}

// Texts of checks that guard the mapping's own consistency: a refusal that
// reaches the user through one of them is a mapping fault, not a reason.
bool is_internal_text(const std::string& message) {
  static const char* const kInternal[] = {
      "Error: ",  // an exception raised while a recorder wrote the program
      "Attempted to write value",
      "empty list of components",
      "should use HW components",
      "has no mappable producer",
      "Cannot have a shape with a dimension set to 0",
      "Coordinates are out-of-range",
  };
  for (const char* text : kInternal) {
    if (message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The name and program bytes of every sequence.
std::vector<std::pair<std::string, std::vector<uint8_t>>> programs_of(Model& model) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> programs;
  for (const auto& sequence : model.sequences()) {
    const ByteView bytes = sequence->program();
    programs.emplace_back(sequence->name(), std::vector<uint8_t>(bytes.data, bytes.data + bytes.size));
  }
  return programs;
}

// Weights of `like`'s shape, one byte each as weights are stored, drawn in
// [low, high] by a cheap generator: the dense layers of these models hold
// many more weights than all their other variables.
std::shared_ptr<Dense> drawn_weights(const Dense& like, int low, int high, uint32_t* state) {
  auto weights = Dense::create(like.type(), like.dimensions(), like.layout());
  auto* bytes = reinterpret_cast<int8_t*>(weights->buffer()->data());
  const uint32_t span = static_cast<uint32_t>(high - low + 1);
  for (size_t i = 0; i < weights->buffer()->size(); ++i) {
    *state = *state * 1664525u + 1013904223u;
    bytes[i] = static_cast<int8_t>(low + static_cast<int>((*state >> 8) % span));
  }
  return std::shared_ptr<Dense>(std::move(weights));
}

// Values of a StatefulRecurrent layer that the TNP-R accepts.
const std::map<std::string, int>& recurrent_values() {
  static const std::map<std::string, int> values = {
      {"max_value", 127}, {"max_value_shift", 31}, {"output_scales", 1}, {"output_shift", 0}};
  return values;
}

// Seeded variables within the ranges their hardware fields hold; weights
// within what their element type holds on the layer's generation.
void seed_model(Model& model, uint32_t seed) {
  std::mt19937 random(seed);
  uint32_t state = seed;
  for (const auto& layer : model.get_layers()) {
    Variables& vars = layer->variables();
    for (const auto& name : vars.names()) {
      const auto values = vars.get(name);
      if (name == "weights") {
        const bool v1 = layer->ip_version() == IpVersion::v1;
        switch (values->type()) {
          case TensorType::bit: vars.set(name, drawn_weights(*values, 0, 1, &state)); break;
          case TensorType::int2: vars.set(name, drawn_weights(*values, -1, 1, &state)); break;
          case TensorType::int4: vars.set(name, drawn_weights(*values, v1 ? -7 : -8, 7, &state)); break;
          default: vars.set(name, drawn_weights(*values, -128, 127, &state)); break;
        }
        continue;
      }
      if (layer->params()->layer_type() == LayerType::StatefulRecurrent && seed % 4 != 0) {
        // Mostly the values the TNP-R takes, so that chains reach it.
        const auto fixed = recurrent_values().find(name);
        if (fixed != recurrent_values().end()) {
          vars.set(name, testing::seeded_like(*values, fixed->second, fixed->second, &random));
          continue;
        }
      }
      const auto range = testing::seeded_ranges().find(name);
      if (range != testing::seeded_ranges().end()) {
        vars.set(name, testing::seeded_like(*values, range->second.first, range->second.second, &random));
      }
    }
  }
}

// The model as a reader can rebuild it: each layer's type, inbound layers
// and parameters.
std::string describe(Model& model) {
  std::string text;
  for (const auto& layer : model.get_layers()) {
    text += layer->get_name() + " type " + std::to_string(static_cast<int>(layer->params()->layer_type())) + " <-";
    for (const auto& inbound : layer->inbound_layers()) {
      text += " " + inbound->get_name();
    }
    text += " {";
    for (const auto& key : layer->params()->keys()) {
      text += " " + key + ":" + std::to_string(layer->params()->get(key));
    }
    text += " }\n";
  }
  return text;
}

// A sequence is given the output of the sequence before it (the model input
// for the first) and nothing else: every layer must read a layer of its own
// sequence or that one. Returns the first layer that reads another, with
// what it reads, or an empty text.
std::string layer_fed_another_tensor(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  std::vector<std::set<const Layer*>> members(sequences.size());
  std::vector<const Layer*> last(sequences.size(), nullptr);
  for (size_t s = 0; s < sequences.size(); ++s) {
    for (const auto& pass : sequences[s]->passes()) {
      for (const auto& layer : pass->layers) {
        members[s].insert(layer.get());
        last[s] = layer.get();
      }
    }
  }
  for (size_t s = 0; s < sequences.size(); ++s) {
    for (const Layer* layer : members[s]) {
      for (const auto& inbound : layer->inbound_layers()) {
        const bool model_input = inbound->inbound_layers().empty();
        const bool fed = members[s].count(inbound.get()) != 0 || (s == 0 && model_input) ||
                         (s > 0 && inbound.get() == last[s - 1]);
        if (!fed) {
          return layer->get_name() + " of " + sequences[s]->name() + " reads " + inbound->get_name();
        }
      }
    }
  }
  return "";
}

// A hardware sequence takes the tensor it is given in at one layer (a
// recurrent chain reads it through its own recorder). Returns a sequence
// where two layers read a tensor from outside it, or an empty text.
std::string input_read_twice(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  for (const auto& sequence : sequences) {
    if (sequence->backend() != BackendType::Hardware) {
      continue;
    }
    std::set<const Layer*> members;
    for (const auto& pass : sequence->passes()) {
      for (const auto& layer : pass->layers) {
        members.insert(layer.get());
      }
    }
    std::vector<std::string> readers;
    for (const auto& pass : sequence->passes()) {
      for (const auto& layer : pass->layers) {
        const auto inbounds = layer->inbound_layers();
        const bool reads_input = std::any_of(inbounds.begin(), inbounds.end(),
                                             [&](const auto& inbound) { return members.count(inbound.get()) == 0; });
        if (reads_input && !layer->is_mappable_on(hw::BasicType::TNP_R)) {
          readers.push_back(layer->get_name());
        }
      }
    }
    if (readers.size() > 1) {
      return sequence->name() + " takes its input in at " + readers[0] + " and " + readers[1];
    }
  }
  return "";
}

struct Tally {
  int models = 0, refused = 0, hardware_sequences = 0;
};

void check_model(Model& model, const std::shared_ptr<Device>& device, Random& r, Tally* tally) {
  const auto inputs = draw_inputs(model, r);
  model.map(nullptr, false, nullptr);
  const auto on_cpu = model.forward(inputs, 0);

  for (const bool hw_only : {false, true}) {
    SCOPED_TRACE(hw_only ? "hardware only" : "hybrid");
    try {
      model.map(device, hw_only, nullptr);
    } catch (const std::exception& e) {
      EXPECT_TRUE(hw_only) << "hybrid mode refused: " << e.what();
      EXPECT_FALSE(is_internal_text(e.what())) << e.what();
      ++tally->refused;
      continue;
    }
    const auto first = programs_of(model);
    EXPECT_EQ(layer_fed_another_tensor(model.sequences()), "");
    EXPECT_EQ(input_read_twice(model.sequences()), "");
    for (const auto& sequence : model.sequences()) {
      tally->hardware_sequences += sequence->backend() == BackendType::Hardware ? 1 : 0;
    }
    model.map(device, hw_only, nullptr);
    EXPECT_EQ(programs_of(model), first);
  }

  model.map(nullptr, false, nullptr);
  EXPECT_TRUE(*model.forward(inputs, 0) == *on_cpu);
}

TEST(RandomModels, MapOrAreRefusedWithAReason) {
  struct Run {
    IpVersion generation;
    uint32_t seed;
    int models;
  };
  for (const Run& run :
       {Run{IpVersion::v1, 101, 300}, Run{IpVersion::v2, 202, 300}, Run{IpVersion::wisp, 303, 200}}) {
    Random r(run.seed);
    Tally tally;
    int draws = 0;
    while (tally.models < run.models && draws < 50 * run.models) {
      ++draws;
      Graph g;
      ModelDraw draw(run.generation, &r);
      try {
        draw.build(&g);
      } catch (const std::exception&) {
        continue;  // a combination the catalogue refuses: draw again
      }
      seed_model(g.model(), static_cast<uint32_t>(draws));
      const auto device = draw_device(run.generation, r);
      SCOPED_TRACE(::testing::Message() << "generation " << static_cast<int>(run.generation) << ", draw " << draws);
      try {
        check_model(g.model(), device, r, &tally);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "on this model:\n" << describe(g.model());
        return;  // the first faulty model is the one to look at
      }
      ++tally.models;
    }
    EXPECT_EQ(tally.models, run.models) << "too few valid draws";
    // The draws must reach the hardware, not only the refusals.
    EXPECT_GT(tally.hardware_sequences, run.models / 4);
    EXPECT_GT(tally.refused, 0);
  }
}

// Chains of residual blocks of three convolutions on a 256-NP mesh with 64
// skip channels: whatever the hardware can hold, hybrid mode maps them
// within the sequences' inputs, hardware-only mode maps or gives a reason.
TEST(RandomModels, ResidualChainsMapOrAreRefusedWithAReason) {
  for (const int blocks : {10, 20, 30, 60}) {
    SCOPED_TRACE(blocks);
    Graph g;
    testing::residual_chain(&g, blocks);
    Mesh mesh = v2_test::v2_mesh(true, 32);
    mesh.skip_dmas.resize(16, mesh.skip_dmas.front());
    for (size_t i = 0; i < mesh.skip_dmas.size(); ++i) {
      mesh.skip_dmas[i].ident = hw::Ident(static_cast<uint8_t>(33 + i), 1, 0, 4);
    }
    const auto device = std::make_shared<testing::FakeDevice>(Proto_v2, std::move(mesh));
    g.model().map(device, false, nullptr);
    EXPECT_EQ(layer_fed_another_tensor(g.model().sequences()), "");
    try {
      g.model().map(device, true, nullptr);
    } catch (const std::exception& e) {
      EXPECT_FALSE(is_internal_text(e.what())) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumeq
