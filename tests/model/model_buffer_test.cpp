// Whole models through their buffer: Model::to_buffer and Model::from_buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "layers/layer_test_util.h"
#include "model/buffer_format.h"
#include "model/bounded_read.h"
#include "model/model.h"
#include "model/round_trip.h"

namespace lumeq {
namespace {

using namespace testing_util;
using namespace bounded_read;
using namespace round_trip;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Adds a layer made from `params` after the named inbound layers.
void add(Model* model, LayerType type, const Params& params, const std::string& name,
         const std::vector<std::string>& inbounds = {}) {
  // Inbound names are resolved through get_layer before the new layer is made; an empty list
  // passes no inbound layers to Model::add.
  std::vector<std::shared_ptr<Layer>> layers;
  for (const auto& inbound : inbounds) {
    layers.push_back(model->get_layer(inbound));
  }
  model->add(make(type, params, name), layers);
}

// is_signed defaults to 0, which builds unsigned input.
Params input_params(int w, int h, int c, int bits, int is_signed = 0) {
  return {{"input_width", w}, {"input_height", h}, {"input_channels", c}, {"input_bits", bits},
          {"input_signed", is_signed}};
}

// A small model ending with one layer of `type`, named "layer".
std::unique_ptr<Model> model_ending_with(LayerType type) {
  // Each case builds the shortest chain the final layer accepts, and every case names that last
  // layer "layer" so that tests can look it up.
  auto model = Model::create();
  const Params valid = valid_params(type);
  switch (type) {
    case LayerType::InputData:
    case LayerType::InputConvolutional:
    case LayerType::InputConv2D:
    // These types take no inbound layer and form the whole model.
    case LayerType::Quantizer: add(model.get(), type, valid, "layer"); break;
    case LayerType::Add:
    case LayerType::Concatenate:
      add(model.get(), LayerType::InputData, input_params(4, 4, 2, 4), "in");
      add(model.get(), LayerType::Conv2D, valid_params(LayerType::Conv2D), "left", {"in"});
      add(model.get(), LayerType::Conv2D, valid_params(LayerType::Conv2D), "right", {"in"});
      // Both branches read "in", and they are listed right before left, the opposite of the order
      // in which they were added.
      add(model.get(), type, valid, "layer", {"right", "left"});
      break;
    case LayerType::StatefulRecurrent:
      add(model.get(), LayerType::InputData, input_params(1, 16, 8, 8), "in");
      add(model.get(), type, valid, "layer");
      break;
    case LayerType::WispPostProcessing: {
      add(model.get(), LayerType::InputData, input_params(1, 8, 32, 16, 1), "in");
      Params recurrent = valid_params(LayerType::StatefulRecurrent);
      // The recurrent layer gets subsample 1 and 32 output bits. The post-processing layer then
      // reads both it and "in".
      recurrent["subsample"] = 1;
      recurrent["output_bits"] = 32;
      add(model.get(), LayerType::StatefulRecurrent, recurrent, "rec");
      add(model.get(), type, valid, "layer", {"rec", "in"});
      break;
    }
    case LayerType::FullyConnected:
      add(model.get(), LayerType::InputData, input_params(2, 2, 1, 1), "in");
      add(model.get(), type, valid, "layer");
      break;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      add(model.get(), LayerType::InputData, input_params(8, 8, 2, 4), "in");
      add(model.get(), type, valid, "layer");
      break;
    case LayerType::Dequantizer:
      add(model.get(), LayerType::InputData, input_params(2, 2, 1, 8), "in");
      // The dequantizer follows a Dense1D fed by 8-bit input.
      add(model.get(), LayerType::Dense1D, valid_params(LayerType::Dense1D), "dense");
      add(model.get(), type, valid, "layer");
      break;
    default:
      // Any other type follows an 8 x 8 x 16 input of 8 bits.
      add(model.get(), LayerType::InputData, input_params(8, 8, 16, 8), "in");
      add(model.get(), type, valid, "layer");
      break;
  }
  return model;
}

// Fills every variable with distinct values inside its type's range, so a
// byte lost, moved or reordered shows.
void fill_variables(Model* model) {
  for (const auto& layer : model->get_layers()) {
    // dynamic_cast to a reference throws std::bad_cast if a layer is not a LayerImpl.
    VariablesImpl& variables = dynamic_cast<LayerImpl&>(*layer).variables_impl();
    for (const auto& name : variables.names()) {
      Dense& tensor = *variables.get(name);
      for (uint64_t i = 0; i < tensor.size(); ++i) {
        // v stays in 0..250, and each case maps it into its type's range: int16 gives -900 at 0
        // and 31,350 at 250, uint16 gives at most 64,250, int8 gives -125..125, int4 gives -7..7,
        // int2 gives -1..1 and bit gives 0 or 1.
        const int v = static_cast<int>(i % 251);
        switch (tensor.type()) {
          case TensorType::float32: tensor.data<float>()[i] = 0.25f * static_cast<float>(v + 1); break;
          // At v = 250 this gives 16,384,247, well inside int32.
          case TensorType::int32: tensor.data<int32_t>()[i] = v * 65537 - 3; break;
          case TensorType::int16: tensor.data<int16_t>()[i] = static_cast<int16_t>(v * 129 - 900); break;
          case TensorType::uint16: tensor.data<uint16_t>()[i] = static_cast<uint16_t>(v * 257); break;
          case TensorType::uint8: tensor.data<uint8_t>()[i] = static_cast<uint8_t>(v); break;
          case TensorType::int8: tensor.data<int8_t>()[i] = static_cast<int8_t>(v - 125); break;
          // Sub-byte types hold one value per byte element here and are written through 8-bit
          // pointers.
          case TensorType::uint4: tensor.data<uint8_t>()[i] = static_cast<uint8_t>(v % 16); break;
          case TensorType::int4: tensor.data<int8_t>()[i] = static_cast<int8_t>(v % 15 - 7); break;
          case TensorType::uint2: tensor.data<uint8_t>()[i] = static_cast<uint8_t>(v % 4); break;
          case TensorType::int2: tensor.data<int8_t>()[i] = static_cast<int8_t>(v % 3 - 1); break;
          case TensorType::bit: tensor.data<int8_t>()[i] = static_cast<int8_t>(v % 2); break;
        }
      }
    }
  }
}

TEST(ModelBuffer, RoundTripOfEveryLayerClass) {
  for (const CatalogueEntry& entry : kCatalogue) {
    // SCOPED_TRACE tags every failure with the catalogue name of the layer under test.
    SCOPED_TRACE(entry.default_name);
    std::unique_ptr<Model> written;
    ASSERT_NO_THROW(written = model_ending_with(entry.type));
    fill_variables(written.get());
    // The bytes are written only after fill_variables, so the comparison covers non-default
    // contents.
    const auto bytes = written->to_buffer();
    std::unique_ptr<Model> read;
    ASSERT_NO_THROW(read = read_back(bytes));
    expect_same_model(*read, *written);
    // Reading loses nothing the writer stores.
    EXPECT_EQ(read->to_buffer(), bytes);
  }
}

std::unique_ptr<Model> compiled_model() {
  auto model = Model::create();
  // 4 x 4 x 2 one-bit inputs give 32 weights per neuron, enough for 12 ones, and 10 units is a
  // multiple of the 5 classes.
  add(model.get(), LayerType::InputData, input_params(4, 4, 2, 1), "in");
  add(model.get(), LayerType::FullyConnected,
      {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");
  // Variables are filled before compiling, so compile adds its learning tensors to a model that
  // already carries data.
  fill_variables(model.get());
  model->compile(*LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 12.0},
                                                                           {"num_classes", 5.0},
                                                                           {"initial_plasticity", 0.5},
                                                                           {"learning_competition", 0.1},
                                                                           {"min_plasticity", 0.1},
                                                                           {"plasticity_decay", 0.25}}));
  return model;
}

TEST(ModelBuffer, RoundTripOfACompiledModel) {
  const auto written = compiled_model();
  // Compiling left threshold_learning on fc, so the written bytes include learning state.
  ASSERT_TRUE(written->get_layer("fc")->variables().has("threshold_learning"));
  const auto bytes = written->to_buffer();
  const auto read = read_back(bytes);
  // The learning parameters travel in the buffer and come back non-null.
  ASSERT_NE(read->learning(), nullptr);
  expect_same_model(*read, *written);  // the learned weights too, not new random ones
  EXPECT_EQ(read->to_buffer(), bytes);
}

TEST(ModelBuffer, ReadsFromAnyAddressAndKeepsNothingOfTheBytes) {
  const auto written = model_ending_with(LayerType::Conv2D);
  fill_variables(written.get());
  const auto bytes = written->to_buffer();
  // The copy starts one byte past the vector's allocation, so from_buffer reads from a shifted
  // address.
  std::vector<char> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  const auto read = Model::from_buffer(shifted.data() + 1, bytes.size());
  // Zeroing the source after reading shows that the model keeps nothing that points into those
  // bytes.
  std::fill(shifted.begin(), shifted.end(), 0);
  expect_same_model(*read, *written);
}

// ---- Hand-built buffers ----------------------------------------------------

std::vector<uint8_t> finish_model(FlatBufferBuilder* b, Offset<flatbuffers::Vector<Offset<fb::LayerFlatBuffer>>> layers,
                                  Offset<fb::DictParamsDouble> learning = 0) {
  // Every hand-built buffer carries the version text "2.19.1", the same text
  // RefusesANewerLibrarysModel finds in a written model. A learning offset of 0 leaves that field
  // out.
  b->Finish(fb::CreateModel(*b, layers, learning, b->CreateString("2.19.1")));
  return {b->GetBufferPointer(), b->GetBufferPointer() + b->GetSize()};
}

Offset<fb::LayerFlatBuffer> record(FlatBufferBuilder* b, const char* name, Offset<fb::LayerParams> params,
                                   const std::vector<const char*>& inbounds = {},
                                   const std::vector<Offset<fb::TensorFlatBuffer>>& tensors = {}) {
  // CreateVectorOfStrings is given std::string values here, so the names are copied out of the C
  // strings.
  std::vector<std::string> names(inbounds.begin(), inbounds.end());
  return fb::CreateLayerFlatBuffer(*b, 1, b->CreateString(name), b->CreateVector(tensors), params,
                                   b->CreateVectorOfStrings(names));
}

Offset<fb::LayerParams> dict(FlatBufferBuilder* b, LayerType type, Params params) {
  // params is a copy, so adding layer_type as one more dictionary entry leaves the caller's map
  // untouched.
  params["layer_type"] = static_cast<int>(type);
  // FlatBuffers builds nested objects before the table that refers to them, so the entries are
  // created first.
  std::vector<Offset<fb::DictParamsEntry>> entries;
  for (const auto& entry : params) {
    entries.push_back(fb::CreateDictParamsEntryDirect(*b, entry.first.c_str(), entry.second));
  }
  // TypedParams_NONE together with a dictionary gives the dictionary form of the parameters,
  // unlike the typed tables that older_model builds.
  return fb::CreateLayerParams(*b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParamsDirect(*b, &entries));
}

TEST(ModelBuffer, LayerListAndLinks) {
  {
    FlatBufferBuilder b;
    // A model with no layer vector at all is refused, while the empty vector in the next block
    // reads as a model of zero layers.
    b.Finish(fb::CreateModel(b));
    std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    expect_error<std::invalid_argument>([&] { read_back(bytes); },
                                        "Unable to parse any layer in the serialized model.");
  }
  {
    FlatBufferBuilder b;
    const auto bytes = finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{}));
    EXPECT_EQ(read_back(bytes)->get_layer_count(), 0u);
  }
  {
    FlatBufferBuilder b;
    const auto in = record(&b, "in", dict(&b, LayerType::InputData, input_params(4, 4, 2, 4)));
    // "dense" names an inbound layer that no record defines.
    const auto dense = record(&b, "dense", dict(&b, LayerType::Dense1D, valid_params(LayerType::Dense1D)), {"nowhere"});
    const auto bytes = finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{in, dense}));
    expect_error<std::invalid_argument>([&] { read_back(bytes); }, "The layer named 'nowhere' doesn't exist.");
  }
  {
    // No inbounds: the model links the layer to the previous one.
    FlatBufferBuilder b;
    const auto in = record(&b, "in", dict(&b, LayerType::InputData, input_params(4, 4, 2, 4)));
    const auto dense = record(&b, "dense", dict(&b, LayerType::Dense1D, valid_params(LayerType::Dense1D)));
    const auto bytes = finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{in, dense}));
    // The stored record lists no inbound names, yet "in" is reported after reading.
    EXPECT_EQ(inbound_names(*read_back(bytes)->get_layer("dense")), std::vector<std::string>{"in"});
  }
  {
    // The same holds for a second InputData, which may follow only a Quantizer.
    FlatBufferBuilder b;
    const auto in = record(&b, "in", dict(&b, LayerType::InputData, input_params(4, 4, 2, 4)));
    const auto dense = record(&b, "dense", dict(&b, LayerType::Dense1D, valid_params(LayerType::Dense1D)));
    // With no inbounds, "second" would be linked to "dense", which is not a Quantizer, so the read
    // fails.
    const auto second = record(&b, "second", dict(&b, LayerType::InputData, input_params(1, 1, 10, 8, 1)));
    const auto bytes = finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{in, dense, second}));
    expect_error<std::runtime_error>([&] { read_back(bytes); },
                                     "Input layers cannot have inbound layers other than a Quantizer.");
  }
}

// InputData 2048 x 2048 of 1 bit and a FullyConnected layer of 1000 units:
// 4,194,304,000 one-byte weights declared by a buffer of a few hundred bytes.
std::vector<uint8_t> model_declaring_gigabytes(const std::vector<uint32_t>* weights_shape,
                                               const std::vector<uint8_t>& weights_data) {
  FlatBufferBuilder b;
  std::vector<Offset<fb::TensorFlatBuffer>> tensors;
  // A null shape leaves fc with no stored tensor at all; otherwise weights_data is stored under
  // the given shape.
  if (weights_shape) {
    tensors.push_back(fb::CreateTensorFlatBufferDirect(b, "weights", weights_shape, &weights_data, 6, 0));
  }
  const auto in = record(&b, "in", dict(&b, LayerType::InputData, input_params(2048, 2048, 1, 1)));
  // fc names "in" explicitly, so every case fails on the weights rather than on the links.
  const auto fc = record(&b, "fc",
                         dict(&b, LayerType::FullyConnected,
                              {{"units", 1000}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}),
                         {"in"}, tensors);
  return finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{in, fc}));
}

// An InputConvolutional layer of 2000 filters of 3 x 255 x 255, which
// declares its 390,150,000 weights when it is constructed, with none stored.
std::vector<uint8_t> input_convolution_declaring_gigabytes() {
  FlatBufferBuilder b;
  Params params = valid_params(LayerType::InputConvolutional);
  params["filters"] = 2000;
  // Each kernel side is one smaller than the 256-wide input.
  params["kernel_width"] = params["kernel_height"] = 255;
  params["input_width"] = params["input_height"] = 256;
  const auto conv = record(&b, "conv", dict(&b, LayerType::InputConvolutional, params));
  return finish_model(&b, b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{conv}));
}

// A buffer that declares more than it holds is refused before anything of
// that size is allocated: in a child process whose address space may grow
// by 10 MB only, with the reader's own message (an allocation failure would
// be another message).
TEST(ModelBufferDeathTest, DeclaringMoreThanItHoldsIsRefusedCheaply) {
  // This matches the layer's own weights shape, so only the 16 bytes of data reveal the shortfall.
  const std::vector<uint32_t> declared = {1000, 2048 * 2048, 1, 1};
  // This stored shape differs from the one the layer builds, and the message quotes both shapes.
  const std::vector<uint32_t> small = {10, 4, 1, 1};
  const std::vector<uint8_t> data(16, 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"declared shape, 16 bytes of data", model_declaring_gigabytes(&declared, data),
       "fc: Truncated serialized tensor (weights)"},
      {"small stored shape", model_declaring_gigabytes(&small, data),
       "Cannot load serialized tensor of shape ( 10 4 1 1 ) into a tensor of shape ( 1000 4194304 1 1 )"},
      {"no stored weights", model_declaring_gigabytes(nullptr, data),
       "fc: Missing serialized tensor (weights) of 4194304000 bytes"},
      {"declared by the constructor", input_convolution_declaring_gigabytes(),
       "conv: Missing serialized tensor (weights) of 390150000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each buffer stays under 1000 bytes, so any large allocation during reading could only come
    // from declared sizes.
    ASSERT_LT(c.bytes.size(), 1000u);
    // The message is handed to exit_with_refusal, and the death test itself requires only exit
    // code 0, with no output pattern.
    EXPECT_EXIT(exit_with_refusal(c.bytes, c.message), ::testing::ExitedWithCode(0), "");
  }
}

// ---- Buffers whose tables are shared --------------------------------------
// FlatBuffers lets many offsets point at one stored table. These buffers are
// rebuilt from a written model, InputData (4, 4, 128) -> Conv2D (128 filters
// 3 x 3, "conv"), whose 147,456 weight bytes are stored once.

std::vector<uint8_t> written_convolution() {
  auto model = Model::create();
  add(model.get(), LayerType::InputData, input_params(4, 4, 128, 8), "in");
  Params conv = valid_params(LayerType::Conv2D);
  conv["filters"] = 128;
  conv["padding"] = 1;
  add(model.get(), LayerType::Conv2D, conv, "conv");
  fill_variables(model.get());
  return model->to_buffer();
}

const fb::LayerFlatBuffer& stored_layer(const std::vector<uint8_t>& bytes, const std::string& name) {
  // The stored records are searched by name in order, and the first match is returned.
  for (const fb::LayerFlatBuffer* layer : *fb::GetModel(bytes.data())->layers()) {
    if (layer->name()->str() == name) {
      return *layer;
    }
  }
  // A missing record means the test built its input wrongly; it is not a refusal by the reader.
  throw std::logic_error("no stored layer " + name);
}

Offset<fb::LayerParams> copy_params(FlatBufferBuilder* b, const fb::LayerFlatBuffer& layer) {
  // Offsets into the written buffer mean nothing to a new builder, so every entry is rebuilt in b.
  std::vector<Offset<fb::DictParamsEntry>> entries;
  for (const fb::DictParamsEntry* entry : *layer.params()->dict()->entries()) {
    entries.push_back(fb::CreateDictParamsEntryDirect(*b, entry->key()->c_str(), entry->value()));
  }
  return fb::CreateLayerParams(*b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParamsDirect(*b, &entries));
}

Offset<fb::TensorFlatBuffer> copy_tensor(FlatBufferBuilder* b, const fb::TensorFlatBuffer& tensor,
                                         const std::string& name) {
  // Shape and data are copied out so the new builder stores its own copy, while type and layout
  // pass through as they were.
  const std::vector<uint32_t> shape(tensor.shape()->begin(), tensor.shape()->end());
  const std::vector<uint8_t> data(tensor.data()->begin(), tensor.data()->end());
  return fb::CreateTensorFlatBufferDirect(*b, name.c_str(), &shape, &data, tensor.type(), tensor.layout());
}

// The stored "in" record again, then `count` Conv2D records chained after it
// that all point at one copy of conv's parameter table and variables vector.
std::vector<uint8_t> convolutions_sharing_one_record(const std::vector<uint8_t>& written, int count) {
  FlatBufferBuilder b;
  const auto& conv = stored_layer(written, "conv");
  // params and variables are built once, and their offsets are reused by every conv record, so
  // each table is stored only once.
  const auto params = copy_params(&b, conv);
  std::vector<Offset<fb::TensorFlatBuffer>> tensors;
  for (const fb::TensorFlatBuffer* tensor : *conv.variables()) {
    tensors.push_back(copy_tensor(&b, *tensor, tensor->name()->str()));
  }
  const auto variables = b.CreateVector(tensors);
  std::vector<Offset<fb::LayerFlatBuffer>> layers{
      record(&b, "in", copy_params(&b, stored_layer(written, "in")))};
  for (int i = 0; i < count; ++i) {
    const std::string name = "conv" + std::to_string(i);
    // The records form a chain: conv0 reads "in", conv1 reads conv0, and so on.
    const std::string inbound = i == 0 ? "in" : "conv" + std::to_string(i - 1);
    layers.push_back(fb::CreateLayerFlatBuffer(b, 1, b.CreateString(name), variables, params,
                                               b.CreateVectorOfStrings(std::vector<std::string>{inbound})));
  }
  return finish_model(&b, b.CreateVector(layers));
}

// The written model again, except that conv's record lists its stored
// weights `count` times, under the name `weights_name`; with `copies` above
// 1, the weights and their name are stored that many times, each listed
// `count` times.
std::vector<uint8_t> convolution_listing_its_weights(const std::vector<uint8_t>& written, int count,
                                                     const std::string& weights_name = "weights", int copies = 1) {
  FlatBufferBuilder b;
  const auto& conv = stored_layer(written, "conv");
  std::vector<Offset<fb::TensorFlatBuffer>> tensors;
  for (const fb::TensorFlatBuffer* tensor : *conv.variables()) {
    const bool weights = tensor->name()->str() == "weights";
    // Weights are stored `copies` times, and each stored table is inserted `count` times; other
    // variables are stored and listed once. For example, count 3 with copies 2 lists 6 weights
    // entries over 2 stored tables.
    for (int i = 0; i < (weights ? copies : 1); ++i) {
      const auto copy = copy_tensor(&b, *tensor, weights ? weights_name : tensor->name()->str());
      tensors.insert(tensors.end(), weights ? count : 1, copy);
    }
  }
  const std::vector<Offset<fb::LayerFlatBuffer>> layers{
      record(&b, "in", copy_params(&b, stored_layer(written, "in"))),
      fb::CreateLayerFlatBuffer(b, 1, b.CreateString("conv"), b.CreateVector(tensors), copy_params(&b, conv),
                                b.CreateVectorOfStrings(std::vector<std::string>{"in"}))};
  return finish_model(&b, b.CreateVector(layers));
}

// Loaded as written, the first buffer would take 1,000 copies of conv's
// variables (148 MB), the second copy and check its weights 2,000 times:
// both are refused within 10 MB more address space, with the reader's own
// message. The third lists, 100,000 times, weights stored under a name of
// 4 MiB, which was copied whenever stored names were compared (20,000 times
// 256 KiB took 0.7 s; these take many minutes of CPU time): it is refused
// at once, with room to quote the name.
TEST(ModelBufferDeathTest, SharedTablesAreRefusedCheaply) {
  const auto written = written_convolution();
  // conv_bytes sums the stored data of every variable of conv.
  uint64_t conv_bytes = 0;
  for (const fb::TensorFlatBuffer* tensor : *stored_layer(written, "conv").variables()) {
    conv_bytes += tensor->data()->size();
  }
  // conv stores more than its 147,456 weight bytes, so other variables add data too.
  ASSERT_GT(conv_bytes, 3u * 3 * 128 * 128);
  // Two chained copies and a single listing read normally, so the refusals below come from
  // repetition alone.
  ASSERT_NO_THROW(read_back(convolutions_sharing_one_record(written, 2))) << "a few copies fit the budget";
  ASSERT_NO_THROW(read_back(convolution_listing_its_weights(written, 1)));
  const auto sharing = convolutions_sharing_one_record(written, 1000);
  const auto listing = convolution_listing_its_weights(written, 2000);
  // Shared tables keep both large buffers under twice the written size, although loading them as
  // written would take far more memory.
  ASSERT_LT(sharing.size(), 2 * written.size());
  ASSERT_LT(listing.size(), 2 * written.size());
  // All variables, and 7 KiB for each of these layers, may take 4 times the
  // buffer plus 1 MiB: the layers that fit are numbered 0 to fitting - 1,
  // and the next, or one of its variables, does not.
  const uint64_t fitting = (4 * sharing.size() + (1 << 20)) / (conv_bytes + (7 << 10));
  const std::string size = std::to_string(sharing.size());
  // The regex, anchored at the start, accepts either refusal: the variables of conv<fitting>
  // overflowing, or the layers as a whole exceeding the buffer.
  EXPECT_EXIT(exit_with_refusal(sharing, ""), ::testing::ExitedWithCode(0),
              "^(conv" + std::to_string(fitting) + ": Variables exceed what a model buffer of " + size +
                  " bytes can fill \\(|Layers exceed what a model buffer of " + size + " bytes can hold)");
  EXPECT_EXIT(exit_with_refusal(listing, "conv: Serialized tensor (weights) is stored more than once"),
              ::testing::ExitedWithCode(0), "");
  // Equal names stored apart are as much the same variable as one name
  // listed twice.
  expect_error<std::invalid_argument>([&] { read_back(convolution_listing_its_weights(written, 1, "weights", 2)); },
                                      "conv: Serialized tensor (weights) is stored more than once");
  // The expected message quotes the whole 4 MiB name, and the third argument passes 64 MiB to
  // exit_with_refusal.
  const std::string long_name(4 << 20, 'w');
  EXPECT_EXIT(exit_with_refusal(convolution_listing_its_weights(written, 100000, long_name),
                                "conv: Serialized tensor (" + long_name + ") is stored more than once", 64u << 20),
              ::testing::ExitedWithCode(0), "");
}

// An older model: typed parameter tables, learning inside the fully
// connected layer, an older variable name.
std::vector<uint8_t> older_model(int8_t learning_type, bool with_learning_dict) {
  FlatBufferBuilder b;
  const auto input = fb::CreateInputDataParams(b, fb::CreateInputLayerParams(b, 4, 4), 2, 0, 1);
  const auto learning = fb::CreateLearningParams(b, learning_type, 12, 5, 0.5, 0.1, 0.1, 0.25);
  const auto fc = fb::CreateFullyConnectedParams(
      b, fb::CreateDataProcessingParams(b, 10, 1, learning, fb::CreateActivationsParams(b, 1, 0, 0, 1)));
  // Ten int32 thresholds take 40 bytes. FlatBuffers data is little-endian, so byte 4 is the low
  // byte of element 1.
  std::vector<uint8_t> threshold(40, 0);
  threshold[4] = 9;  // threshold[1] = 9
  const std::vector<uint32_t> shape = {10};
  // The tensor is stored as "threshold_fire", and the tests read it back as "threshold".
  const auto tensor = fb::CreateTensorFlatBufferDirect(b, "threshold_fire", &shape, &threshold, 0, 1);
  const auto layers = b.CreateVector(std::vector<Offset<fb::LayerFlatBuffer>>{
      record(&b, "in", fb::CreateLayerParams(b, 0, fb::TypedParams_InputDataParams, input.Union())),
      record(&b, "fc", fb::CreateLayerParams(b, 0, fb::TypedParams_FullyConnectedParams, fc.Union()), {}, {tensor})});
  Offset<fb::DictParamsDouble> dict_learning = 0;
  if (with_learning_dict) {
    // The dictionary's num_weights of 3 differs from the layer's 12, so the tests can tell which
    // source the reader used.
    std::vector<Offset<fb::DictParamsDoubleEntry>> entries = {
        fb::CreateDictParamsDoubleEntryDirect(b, "learning_type", 0),
        fb::CreateDictParamsDoubleEntryDirect(b, "num_weights", 3),
        fb::CreateDictParamsDoubleEntryDirect(b, "num_classes", 2),
        fb::CreateDictParamsDoubleEntryDirect(b, "initial_plasticity", 0.5),
        fb::CreateDictParamsDoubleEntryDirect(b, "learning_competition", 0),
        fb::CreateDictParamsDoubleEntryDirect(b, "min_plasticity", 0),
        fb::CreateDictParamsDoubleEntryDirect(b, "plasticity_decay", 0)};
    dict_learning = fb::CreateDictParamsDoubleDirect(b, &entries);
  }
  return finish_model(&b, layers, dict_learning);
}

TEST(ModelBuffer, ReadsTheOlderTypedLayout) {
  // With learning type 0 in the layer and no dictionary, the reader is expected to give the model
  // no learning parameters.
  const auto plain = read_back(older_model(0, false));
  EXPECT_EQ(plain->get_layer("in")->params()->get("input_bits"), 1);
  EXPECT_EQ(plain->get_layer("fc")->variables().get("threshold")->data<int32_t>()[1], 9);
  EXPECT_EQ(plain->learning(), nullptr);
}

TEST(ModelBuffer, ReadsTheOlderLearningParameters) {
  const auto model = read_back(older_model(1, true));
  ASSERT_EQ(model->get_layer_count(), 2u);
  EXPECT_EQ(model->get_layer("in")->params()->get("input_bits"), 1);
  const auto fc = model->get_layer("fc");
  EXPECT_EQ(fc->params()->layer_type(), LayerType::FullyConnected);
  EXPECT_EQ(fc->variables().get("threshold")->data<int32_t>()[1], 9);
  // The layer's own learning parameters win over the model's dictionary.
  ASSERT_NE(model->learning(), nullptr);
  EXPECT_EQ(model->learning()->get("num_weights"), 12.0);

  // With learning type 0 in the layer, the model's dictionary supplies the parameters instead,
  // giving num_weights 3.
  const auto fallback = read_back(older_model(0, true));
  ASSERT_NE(fallback->learning(), nullptr);
  EXPECT_EQ(fallback->learning()->get("num_weights"), 3.0);
}

TEST(ModelBuffer, RefusesANewerLibrarysModel) {
  auto bytes = model_ending_with(LayerType::InputData)->to_buffer();
  // Rewrite the version text in place: same length, newer.
  const std::string current = "2.19.1";
  // std::search finds the first occurrence of the version text in the written bytes.
  auto at = std::search(bytes.begin(), bytes.end(), current.begin(), current.end());
  ASSERT_NE(at, bytes.end());
  // The six replacement characters have the same length as "2.19.1" and no terminator is copied,
  // so no offset or string length changes.
  std::copy_n("2.20.0", 6, at);
  // The message names both the version found in the buffer and the reader's own version.
  expect_error<std::runtime_error>(
      [&] { read_back(bytes); },
      "Cannot deserialize the model: A model created with Lumeq 2.20.0 is not supported by Lumeq 2.19.1.");
}

}  // namespace
}  // namespace lumeq
