// The pieces of the model buffer reader: verification, version window,
// parameters in both layouts, learning parameters and variables.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "model/buffer_format.h"
#include "model/serialization.h"
#include "buffer_fixture.h"

namespace lumeq {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
namespace ser = serialization;

// Runs f and expects an exception of type E whose what() equals text exactly. A missing exception,
// or another std::exception, only adds a failure, so loops over tables go on to the next row.
// Exceptions not derived from std::exception are not caught here.
template <typename E, typename F>
void expect_error(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << text;
  }
}

// Finishes `root` as the root of the builder's buffer and returns it.
template <typename T>
const T* finish(FlatBufferBuilder* b, Offset<T> root) {
  // GetRoot does not verify. The returned pointer points into the builder's buffer, so it can be
  // used only while that builder lives and is not reused.
  b->Finish(root);
  return flatbuffers::GetRoot<T>(b->GetBufferPointer());
}

// The string and the vector are created before the table builder starts, because FlatBuffers
// forbids building them while a table is open. Passing 0 as params leaves that field out of the
// record.
Offset<fb::LayerFlatBuffer> layer_record(FlatBufferBuilder* b, Offset<fb::LayerParams> params,
                                         std::vector<Offset<fb::TensorFlatBuffer>> tensors = {}) {
  const auto name = b->CreateString("rec");
  const auto variables = b->CreateVector(tensors);
  fb::LayerFlatBufferBuilder layer(*b);
  layer.add_name(name);
  layer.add_variables(variables);
  layer.add_params(params);
  return layer.Finish();
}

// Dictionary layout: the typed union stays NONE and each pair becomes one entry, in order and with
// duplicates kept, so the reader's handling of repeated keys can be tested.
Offset<fb::LayerParams> dict_params(FlatBufferBuilder* b, const std::vector<std::pair<std::string, int>>& entries) {
  std::vector<Offset<fb::DictParamsEntry>> tables;
  for (const auto& entry : entries) {
    tables.push_back(fb::CreateDictParamsEntryDirect(*b, entry.first.c_str(), entry.second));
  }
  return fb::CreateLayerParams(*b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParamsDirect(*b, &tables));
}

// The tag is not checked against the table's real type, so a test can pair a stride table with any
// tag value, unknown ones included.
template <typename T>
Offset<fb::LayerParams> typed_params(FlatBufferBuilder* b, fb::TypedParams tag, Offset<T> table) {
  return fb::CreateLayerParams(*b, 0, tag, table.Union());
}

// A sorted map makes whole parameter sets comparable, whatever order the reader keeps its keys in.
std::map<std::string, int> entries_of(const LayerParams& params) {
  std::map<std::string, int> entries;
  for (const auto& key : params.keys()) {
    entries[key] = params.get(key);
  }
  return entries;
}

// ---- Verification and version window ------------------------------------

TEST(BufferReader, RefusesBytesThatAreNoModel) {
  // Three bytes cannot hold the 4-byte root offset, and a null pointer of size 0 holds nothing;
  // both give the same message.
  const std::string message = "Unable to parse model.";
  const std::vector<uint8_t> three = {4, 0, 0};
  expect_error<std::invalid_argument>([&] { ser::verified_model(three.data(), three.size()); }, message);
  expect_error<std::invalid_argument>([&] { ser::verified_model(nullptr, 0); }, message);

  // The fixed seed makes the 200 buffers the same on every run, each 1 to 200 bytes long, so a
  // failure can be reproduced.
  std::mt19937 random(5);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> noise(1 + random() % 200);
    for (auto& byte : noise) {
      byte = static_cast<uint8_t>(random());
    }
    EXPECT_THROW(ser::verified_model(noise.data(), noise.size()), std::invalid_argument);
  }
}

// verified_model must refuse each prefix of a valid one-layer buffer rather than read past its
// end.
TEST(BufferReader, RefusesEveryTruncationOfAValidBuffer) {
  auto layer = buffer_test::plain_layer("t");
  layer->add_numbered("weights", TensorType::int8, Shape{3, 4}, Dense::Layout::RowMajor);
  const auto bytes = ser::serialize_layers({layer}, nullptr);
  // The whole buffer verifies, so each refusal below comes from the truncation alone.
  ASSERT_NE(ser::verified_model(bytes.data(), bytes.size()), nullptr);
  // The last bytes written first are the padding after the layer's name:
  // losing only them loses nothing that is read.
  const size_t padding = 3;
  // The loop runs while size + 3 < bytes.size(). For a 100-byte buffer, prefixes of 0 to 96 bytes
  // are tried, and the 97-, 98- and 99-byte ones are not.
  for (size_t size = 0; size + padding < bytes.size(); ++size) {
    // A copy of exactly `size` bytes, so that a read past it is caught.
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + size);
    EXPECT_THROW(ser::verified_model(prefix.data(), prefix.size()), std::invalid_argument) << size;
  }
}

// Versions pack major, minor and patch into the 16-bit fields that start at bits 48, 32 and 16,
// and the low 16 bits stay 0. For example, "2.19.1" gives 2 * 2^48 + 19 * 2^32 + 2^16.
TEST(BufferReader, PacksVersionTexts) {
  constexpr uint64_t kMajor = 1ULL << 48, kMinor = 1ULL << 32, kPatch = 1ULL << 16;
  struct Row {
    const char* text;
    uint64_t packed;
  };
  const Row rows[] = {
      {"2.19.1", 2 * kMajor + 19 * kMinor + kPatch},
      {"0.0.0", 0},
      {"2.19.1.7", 2 * kMajor + 19 * kMinor + kPatch},  // a fourth part is ignored
      {"1.2", kMajor + 2 * kMinor},                     // missing parts are 0
      {"5", 5 * kMajor},
      {" 3.+4.5rc1", 3 * kMajor + 4 * kMinor + 5 * kPatch},
  };
  // Each part is read as std::stoi reads it, so in " 3.+4.5rc1" the leading space and the plus
  // sign are accepted and the trailing "rc1" is dropped.
  for (const Row& row : rows) {
    EXPECT_EQ(ser::get_version(row.text), row.packed) << row.text;
  }
  // Texts that are not numeric are refused as std::stoi refuses them.
  for (const char* text : {"abc", "2.x.1", "1..2", "1.2.", "v2"}) {
    expect_error<std::invalid_argument>([text] { ser::get_version(text); }, "stoi");
  }
  // 99999999999 and 2147483648 are both larger than the largest int, so stoi throws out_of_range
  // rather than invalid_argument.
  for (const char* text : {"1.99999999999.0", "2147483648"}) {
    expect_error<std::out_of_range>([text] { ser::get_version(text); }, "stoi");
  }
}

// The window accepts versions up to 2.19.1, and also an empty or absent version. Newer ones are
// refused with a runtime_error, and a text that does not parse fails with invalid_argument before
// any comparison.
TEST(BufferReader, VersionWindow) {
  auto check = [](const char* text) {
    FlatBufferBuilder b;
    // A null text leaves the version field out of the table, which differs from storing an empty
    // string; both are accepted below.
    const auto version = text ? b.CreateString(text) : 0;
    fb::ModelBuilder model(b);
    if (text) {
      model.add_version(version);
    }
    ser::check_version(*finish(&b, model.Finish()));
  };
  for (const char* accepted : {"2.19.1", "1.8.3", "0.0.0", "2.19.1.7", "", static_cast<const char*>(nullptr)}) {
    EXPECT_NO_THROW(check(accepted)) << (accepted ? accepted : "no version");
  }
  expect_error<std::runtime_error>(
      [&] { check("2.20.0"); },
      "Cannot deserialize the model: A model created with Lumeq 2.20.0 is not supported by Lumeq 2.19.1.");
  // A version one patch past 2.19.1 is already refused.
  EXPECT_THROW(check("2.19.2"), std::runtime_error);
  EXPECT_THROW(check("latest"), std::invalid_argument);
}

// ---- Parameters ------------------------------------------------------------

TEST(BufferReader, DictionaryParameters) {
  // The layer_type entry (25, read back as Dense1D) picks the type and is taken out of the
  // entries, while bits, whose value is 0, is kept.
  FlatBufferBuilder b;
  const auto* record = finish(
      &b, layer_record(&b, dict_params(&b, {{"units", 3}, {"layer_type", 25}, {"bits", 0}, {"units", 5}})));
  const auto params = ser::deserialize_layer_params(*record);
  EXPECT_EQ(params->layer_type(), LayerType::Dense1D);
  // A later duplicate replaces the earlier value.
  EXPECT_EQ(entries_of(*params), (std::map<std::string, int>{{"bits", 0}, {"units", 5}}));
  // A dictionary record has no older typed learning table, so none is returned.
  EXPECT_EQ(ser::older_learning_params(*record), nullptr);
}

TEST(BufferReader, MalformedParameters) {
  {
    FlatBufferBuilder b;
    // Dictionary entries without layer_type cannot be given a type.
    const auto* record = finish(&b, layer_record(&b, dict_params(&b, {{"units", 3}})));
    expect_error<std::runtime_error>([&] { ser::deserialize_layer_params(*record); }, "Layer type not found.");
  }
  {
    FlatBufferBuilder b;
    // Neither a dictionary nor a typed union is set.
    const auto* record = finish(&b, layer_record(&b, fb::CreateLayerParams(b)));
    expect_error<std::runtime_error>([&] { ser::deserialize_layer_params(*record); }, "LayerParams not found.");
  }
  {
    FlatBufferBuilder b;
    // The record has no params field at all.
    const auto* record = finish(&b, layer_record(&b, 0));
    expect_error<std::invalid_argument>([&] { ser::deserialize_layer_params(*record); },
                                        "Cannot find serialized layer parameters.");
  }
  {
    FlatBufferBuilder b;
    // The dictionary table exists, but its entries vector is absent.
    const auto* record =
        finish(&b, layer_record(&b, fb::CreateLayerParams(b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParams(b))));
    expect_error<std::invalid_argument>([&] { ser::deserialize_layer_params(*record); },
                                        "Unable to parse model: missing field 'entries'.");
  }
  // Each tag points at a valid stride table, yet 0 (NONE), 6 and 200 are not layouts the reader
  // maps to a layer type, so all three give the same refusal.
  for (uint8_t tag : {0, 6, 200}) {
    FlatBufferBuilder b;
    const auto table = fb::CreateStrideParams(b, 1, 1);
    const auto* record =
        finish(&b, layer_record(&b, typed_params(&b, static_cast<fb::TypedParams>(tag), table)));
    expect_error<std::invalid_argument>([&] { ser::deserialize_layer_params(*record); },
                                        "Cannot deserialize layer: Unknown layer type.");
  }
}

TEST(BufferReader, OlderInputData) {
  FlatBufferBuilder b;
  // The nested input table gives width 32, then height 24. The entries hold input_bits 4 though no
  // argument is 4, and the 99 reaches no entry.
  const auto input = fb::CreateInputDataParams(b, fb::CreateInputLayerParams(b, 32, 24), 3, 99, 0);
  const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_InputDataParams, input)));
  const auto params = ser::deserialize_layer_params(*record);
  EXPECT_EQ(params->layer_type(), LayerType::InputData);
  EXPECT_EQ(entries_of(*params), (std::map<std::string, int>{{"input_bits", 4},
                                                             {"input_channels", 3},
                                                             {"input_height", 24},
                                                             {"input_signed", 0},
                                                             {"input_width", 32}}));
}

TEST(BufferReader, OlderInputConvolutional) {
  FlatBufferBuilder b;
  // The older tables flatten into named entries. Kernel (3, 5, 1) gives kernel_width 3,
  // kernel_height 5 and padding 1. Stride (2, 0) keeps stride_y 0 as written. Of the activation
  // table (1, 11, 12, 4), only 1 and 4 reach the entries, as activation and act_bits.
  const auto table = fb::CreateInputConvolutionalParams(
      b, fb::CreateInputLayerParams(b, 28, 20), fb::CreateConvolutionKernelParams(b, 3, 5, 1),
      fb::CreateStrideParams(b, 2, 0), 16, 4, fb::CreatePoolingParams(b, 2, 2, 1, 2, 2), 3, 7,
      fb::CreateActivationsParams(b, 1, 11, 12, 4));
  const auto* record =
      finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_InputConvolutionalParams, table)));
  const auto params = ser::deserialize_layer_params(*record);
  EXPECT_EQ(params->layer_type(), LayerType::InputConvolutional);
  EXPECT_EQ(entries_of(*params), (std::map<std::string, int>{
                                     {"act_bits", 4},         {"activation", 1},       {"filters", 16},
                                     {"input_channels", 3},   {"input_height", 20},    {"input_width", 28},
                                     {"kernel_height", 5},    {"kernel_width", 3},     {"padding", 1},
                                     {"padding_value", 7},    {"pool_type", 1},        {"pooling_height", 2},
                                     {"pooling_stride_x", 2}, {"pooling_stride_y", 2}, {"pooling_width", 2},
                                     {"stride_x", 2},         {"stride_y", 0},         {"weights_bits", 4},
                                 }));
}

// Builds an older processing table: units, 2 as weight bits (read back as weights_bits), an
// optional learning table, and activations whose first value is activation and whose last value,
// 1, is read back as act_bits.
Offset<fb::DataProcessingParams> processing(FlatBufferBuilder* b, uint32_t units,
                                            Offset<fb::LearningParams> learning = 0, int8_t activation = 1) {
  return fb::CreateDataProcessingParams(*b, units, 2, learning, fb::CreateActivationsParams(*b, activation, 0, 0, 1));
}

TEST(BufferReader, OlderConvolutionsAndFullyConnected) {
  {
    FlatBufferBuilder b;
    // Pool type 2 is accepted here, unlike 3 and -1 in OlderLayoutRefusals.
    const auto conv = fb::CreateConvolutionalParams(b, processing(&b, 8), fb::CreateConvolutionKernelParams(b, 3, 3, 0),
                                                    fb::CreatePoolingParams(b, -1, -1, 2, 0, 0));
    const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_ConvolutionalParams, conv)));
    const auto params = ser::deserialize_layer_params(*record);
    EXPECT_EQ(params->layer_type(), LayerType::Convolutional);
    const auto entries = entries_of(*params);
    EXPECT_EQ(entries.at("filters"), 8);
    EXPECT_EQ(entries.at("weights_bits"), 2);
    EXPECT_EQ(entries.at("pooling_width"), -1);  // int8 fields are sign-extended
    EXPECT_EQ(entries.at("stride_x"), 1);        // no stride table: strides of 1
    EXPECT_EQ(entries.at("stride_y"), 1);
    // The exact count fixes the set of keys, so a field the older-layout reader adds or loses is
    // caught.
    EXPECT_EQ(entries.size(), 14u);
  }
  {
    FlatBufferBuilder b;
    // Unlike the first block, this record has a stride table, so stride_x reads 2 instead of
    // defaulting to 1.
    const auto conv = fb::CreateConvolutionalParams(b, processing(&b, 99), fb::CreateConvolutionKernelParams(b, 3, 3, 0),
                                                    fb::CreatePoolingParams(b), fb::CreateStrideParams(b, 2, 2));
    const auto sep = fb::CreateSeparableConvolutionalParams(b, conv, 12);
    const auto* record =
        finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_SeparableConvolutionalParams, sep)));
    const auto params = ser::deserialize_layer_params(*record);
    EXPECT_EQ(params->layer_type(), LayerType::SeparableConvolutional);
    EXPECT_EQ(entries_of(*params).at("filters"), 12);  // the nested units are not used
    EXPECT_EQ(entries_of(*params).at("stride_x"), 2);
  }
  {
    FlatBufferBuilder b;
    // A first learning field of 1 makes the table count. The values after it read back, in order,
    // as num_weights, num_classes, initial_plasticity, learning_competition, min_plasticity and
    // plasticity_decay.
    const auto learning = fb::CreateLearningParams(b, 1, 12, 10, 0.5, 0.25, 0.1, 0.01);
    const auto fc = fb::CreateFullyConnectedParams(b, processing(&b, 10, learning));
    const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_FullyConnectedParams, fc)));
    const auto params = ser::deserialize_layer_params(*record);
    EXPECT_EQ(params->layer_type(), LayerType::FullyConnected);
    // The learning table adds nothing to the layer entries; older_learning_params reads it
    // separately.
    EXPECT_EQ(entries_of(*params), (std::map<std::string, int>{
                                       {"act_bits", 1}, {"activation", 1}, {"units", 10}, {"weights_bits", 2}}));
    const auto older = ser::older_learning_params(*record);
    ASSERT_NE(older, nullptr);
    EXPECT_TRUE(*older == *LearningParams::create(LearningType::LumeqUnsupervised,
                                                  {{"num_weights", 12.0},
                                                   {"num_classes", 10.0},
                                                   {"initial_plasticity", 0.5},
                                                   {"learning_competition", 0.25},
                                                   {"min_plasticity", 0.1},
                                                   {"plasticity_decay", 0.01}}));
  }
  {
    FlatBufferBuilder b;
    // With 0 as the first learning field, no learning parameters are returned, even though
    // num_weights is set.
    const auto fc = fb::CreateFullyConnectedParams(b, processing(&b, 10, fb::CreateLearningParams(b, 0, 12)));
    const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_FullyConnectedParams, fc)));
    EXPECT_EQ(ser::older_learning_params(*record), nullptr);
  }
}

// Each row builds an older convolutional record with one bad or missing part and expects its
// invalid_argument message.
TEST(BufferReader, OlderLayoutRefusals) {
  struct Row {
    const char* what;
    std::function<Offset<fb::ConvolutionalParams>(FlatBufferBuilder*)> make;
    std::string message;
  };
  const Row rows[] = {
      {"padding 2",
       [](FlatBufferBuilder* b) {
         // The third kernel field is the padding, and 2 is refused there, while 0 and 1 are read
         // in the tests above.
         return fb::CreateConvolutionalParams(*b, processing(b, 8), fb::CreateConvolutionKernelParams(*b, 3, 3, 2),
                                              fb::CreatePoolingParams(*b));
       },
       "Cannot deserialize padding: invalid value."},
      {"pool type 3",
       [](FlatBufferBuilder* b) {
         return fb::CreateConvolutionalParams(*b, processing(b, 8), fb::CreateConvolutionKernelParams(*b),
                                              fb::CreatePoolingParams(*b, 0, 0, 3));
       },
       "Cannot deserialize pooling type: invalid value."},
      {"pool type -1",
       [](FlatBufferBuilder* b) {
         return fb::CreateConvolutionalParams(*b, processing(b, 8), fb::CreateConvolutionKernelParams(*b),
                                              fb::CreatePoolingParams(*b, 0, 0, -1));
       },
       "Cannot deserialize pooling type: invalid value."},
      {"activation 3",
       [](FlatBufferBuilder* b) {
         return fb::CreateConvolutionalParams(*b, processing(b, 8, 0, 3), fb::CreateConvolutionKernelParams(*b),
                                              fb::CreatePoolingParams(*b));
       },
       "Cannot deserialize activation type: invalid value."},
      {"activation read before the kernel",
       [](FlatBufferBuilder* b) {
         // Kernel padding 5 and activation 3 are both invalid, and the activation message is the
         // one thrown, so the activation is checked before the kernel.
         return fb::CreateConvolutionalParams(*b, processing(b, 8, 0, 3), fb::CreateConvolutionKernelParams(*b, 1, 1, 5),
                                              fb::CreatePoolingParams(*b));
       },
       "Cannot deserialize activation type: invalid value."},
      {"no pooling table",
       [](FlatBufferBuilder* b) {
         // A missing pooling table is refused, while a missing stride table only means strides of
         // 1.
         return fb::CreateConvolutionalParams(*b, processing(b, 8), fb::CreateConvolutionKernelParams(*b));
       },
       "Unable to parse model: missing field 'pooling'."},
      {"no processing table",
       [](FlatBufferBuilder* b) { return fb::CreateConvolutionalParams(*b); },
       "Unable to parse model: missing field 'processing'."},
  };
  // SCOPED_TRACE names the row in any failure, since all rows share one loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FlatBufferBuilder b;
    const auto conv = row.make(&b);
    const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_ConvolutionalParams, conv)));
    expect_error<std::invalid_argument>([&] { ser::deserialize_layer_params(*record); }, row.message);
  }
  FlatBufferBuilder b;
  // The 0 leaves out the nested input table, which the reader requires.
  const auto input = fb::CreateInputDataParams(b, 0, 3);
  const auto* record = finish(&b, layer_record(&b, typed_params(&b, fb::TypedParams_InputDataParams, input)));
  expect_error<std::invalid_argument>([&] { ser::deserialize_layer_params(*record); },
                                      "Unable to parse model: missing field 'input'.");
}

TEST(BufferReader, LearningDictionary) {
  auto read = [](std::vector<std::pair<std::string, double>> entries) {
    FlatBufferBuilder b;
    std::vector<Offset<fb::DictParamsDoubleEntry>> tables;
    for (const auto& entry : entries) {
      tables.push_back(fb::CreateDictParamsDoubleEntryDirect(b, entry.first.c_str(), entry.second));
    }
    return ser::deserialize_learning_dict(*finish(&b, fb::CreateDictParamsDoubleDirect(b, &tables)));
  };
  // learning_type is taken out of the entries, and the later num_weights, 12, replaces the earlier
  // 1.
  const auto learning = read({{"num_weights", 1.0}, {"learning_type", 0.0}, {"num_weights", 12.0}});
  EXPECT_TRUE(*learning == *LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 12.0}}));
  // 0.9 reads as the same type as 0.0, so the fraction is dropped rather than rounded up.
  EXPECT_EQ(read({{"learning_type", 0.9}})->learning_type(), LearningType::LumeqUnsupervised);
  expect_error<std::runtime_error>([&] { read({{"num_weights", 1.0}}); }, "Learning type not found.");
  // NaN, and values far outside the range of a type, are refused with invalid_argument rather than
  // converted.
  for (double bad : {std::nan(""), 1e300, -1e10}) {
    EXPECT_THROW(read({{"learning_type", bad}}), std::invalid_argument) << bad;
  }
  FlatBufferBuilder b;
  // A learning dictionary with no entries vector.
  expect_error<std::invalid_argument>(
      [&] { ser::deserialize_learning_dict(*finish(&b, fb::CreateDictParamsDouble(b))); },
      "Unable to parse model: missing field 'entries'.");
}

// ---- Variables -------------------------------------------------------------

struct StoredTensor {
  std::string name;
  // Leaving an optional empty omits its field from the table, which the missing-field refusals
  // need.
  std::optional<std::vector<uint32_t>> shape;
  std::optional<std::vector<uint8_t>> data;
  std::optional<uint8_t> type;
  int8_t layout = 1;
};

// The record of a layer holding the given tensors, finished in `b`.
const fb::LayerFlatBuffer* tensor_record(FlatBufferBuilder* b, const std::vector<StoredTensor>& tensors) {
  std::vector<Offset<fb::TensorFlatBuffer>> tables;
  for (const auto& t : tensors) {
    const auto name = b->CreateString(t.name);
    // A null offset makes add_shape and add_data skip the field.
    const auto shape = t.shape ? b->CreateVector(*t.shape) : 0;
    const auto data = t.data ? b->CreateVector(*t.data) : 0;
    fb::TensorFlatBufferBuilder table(*b);
    table.add_name(name);
    table.add_shape(shape);
    table.add_data(data);
    // The type is left out only when absent, for the missing 'type' refusal.
    if (t.type) {
      table.add_type(*t.type);
    }
    table.add_layout(t.layout);
    tables.push_back(table.Finish());
  }
  return finish(b, layer_record(b, dict_params(b, {{"layer_type", 25}}), tables));
}

// Makes the bytes first, first + 1 and so on, wrapping past 255 through the uint8_t cast, so a
// byte copied to the wrong place shows.
std::vector<uint8_t> numbered(size_t count, uint8_t first = 1) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(first + i);
  }
  return bytes;
}

// Each test declares variables on a fresh layer named "rec", then loads into them a record built
// from StoredTensor rows.
class LoadVariables : public ::testing::Test {
 protected:
  void load(const std::vector<StoredTensor>& tensors) {
    FlatBufferBuilder b;
    // The builder is local, so the record can be read only within this call.
    ser::load_variables(&layer_->variables(), tensor_record(&b, tensors));
  }
  // Returns the loaded variable's buffer as raw bytes, to compare with what was stored.
  const uint8_t* bytes_of(const std::string& name) {
    return reinterpret_cast<const uint8_t*>(layer_->variables().get(name)->buffer()->data());
  }

  std::shared_ptr<buffer_test::PlainLayer> layer_ = buffer_test::plain_layer("rec");
};

// "threshold_fire" and "threshold_fire_step" are older names that load into threshold and
// act_step.
TEST_F(LoadVariables, LoadsTensorsAndOlderNames) {
  layer_->variables_impl().add_variable("threshold", TensorType::int32, Shape{2}, Dense::Layout::RowMajor);
  layer_->variables_impl().add_variable("act_step", TensorType::float32, Shape{2}, Dense::Layout::RowMajor);
  layer_->variables_impl().add_variable("weights", TensorType::int8, Shape{8, 3, 3}, Dense::Layout::ColMajor);
  const auto weights = numbered(72);
  // wta_groups of 0, 1, 2, 3 is accepted though no such variable is declared, while the Refusals
  // row with 0, 2, 1, 3 is refused as use of the WTA.
  load({{"threshold_fire", std::vector<uint32_t>{2}, numbered(8, 10), 0},
        {"threshold_fire_step", std::vector<uint32_t>{2}, {{0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}}, 1},  // 1.0f, 2.0f
        {"weights", std::vector<uint32_t>{3, 3, 8}, weights, 3, 1},  // RowMajor into ColMajor
        {"wta_groups", std::vector<uint32_t>{4}, std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, 0}});
  EXPECT_EQ(std::vector<uint8_t>(bytes_of("threshold"), bytes_of("threshold") + 8), numbered(8, 10));
  EXPECT_EQ(layer_->variables().get("act_step")->data<float>()[1], 2.0f);
  // Stored with layout 1 and shape (3, 3, 8), the weights land in the column-major (8, 3, 3)
  // variable with their 72 bytes in the same order.
  EXPECT_EQ(std::vector<uint8_t>(bytes_of("weights"), bytes_of("weights") + 72), weights);
  EXPECT_EQ(layer_->variables().get("weights")->layout(), Dense::Layout::ColMajor);
}

TEST_F(LoadVariables, Refusals) {
  layer_->variables_impl().add_variable("weights", TensorType::int8, Shape{3, 3, 8}, Dense::Layout::ColMajor);
  const std::vector<uint32_t> shape{3, 3, 8};
  struct Row {
    StoredTensor tensor;
    std::string message;
  };
  // A stored layout of 1 is matched against the reversed shape: (3, 3, 8) fits the (8, 3, 3)
  // variable above but not this (3, 3, 8) one. The truncated row has 71 bytes for 72 int8
  // elements, and its message starts with the layer name. In the last row, type 0 takes 4 bytes
  // per element, so 72 elements need 288 bytes but only 72 are given.
  const Row rows[] = {
      {{"weights", shape, numbered(72), 3, 1},
       "Cannot load serialized tensor of shape ( 3 3 8 ) into a tensor of shape ( 3 3 8 )"},
      {{"weights", shape, numbered(71), 3, 0}, "rec: Truncated serialized tensor (weights)"},
      {{"weights", shape, numbered(72), 11, 0}, "Cannot deserialize tensor type: Unknown tensor type."},
      {{"weights", shape, numbered(72), 3, 2}, "Cannot deserialize tensor layout: Unknown tensor layout."},
      {{"bias", std::vector<uint32_t>{4}, numbered(4), 3, 0}, "No such variable 'bias'."},
      {{"wta_groups", std::vector<uint32_t>{4}, std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, 0},
       "Cannot deserialize a model that uses the WTA."},
      {{"weights", std::vector<uint32_t>{}, numbered(72), 3, 0}, "Shape number of dimensions must be in range [1, 4]"},
      {{"weights", std::vector<uint32_t>{1, 1, 1, 1, 72}, numbered(72), 3, 0},
       "Shape number of dimensions must be in range [1, 4]"},
      {{"weights", std::vector<uint32_t>{3, 0, 8}, numbered(72), 3, 0}, "Cannot have a shape with a dimension set to 0"},
      {{"weights", std::nullopt, numbered(72), 3, 0}, "Unable to parse model: missing field 'shape'."},
      {{"weights", shape, std::nullopt, 3, 0}, "Unable to parse model: missing field 'data'."},
      {{"weights", shape, numbered(72), std::nullopt, 0}, "Unable to parse model: missing field 'type'."},
      // Same byte count, wider stored type: refused by the copy.
      {{"weights", std::vector<uint32_t>{3, 3, 8}, numbered(72), 0, 0},
       "Size mismatch for tensor of shape (3,3,8), expected 288 but got 72 bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The catch checks the message and then rethrows, so EXPECT_THROW still sees an exception; a
    // load that throws nothing fails it.
    EXPECT_THROW(
        {
          try {
            load({row.tensor});
          } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), row.message);
            throw;
          }
        },
        std::exception);
  }
  // The failed loads left the variable untouched.
  EXPECT_EQ(std::vector<uint8_t>(bytes_of("weights"), bytes_of("weights") + 72), std::vector<uint8_t>(72, 0));
}

TEST(BufferReader, WrittenLayerReadsBack) {
  auto written = buffer_test::plain_layer("w", {{"units", 4}, {"output_bits", 2}, {"zero", 0}});
  written->add_numbered("w4", TensorType::int4, Shape{5, 4}, Dense::Layout::ColMajor);
  written->add_numbered("bias", TensorType::int32, Shape{4}, Dense::Layout::RowMajor);
  written->add_numbered("scale", TensorType::float32, Shape{4}, Dense::Layout::RowMajor);
  const auto learning = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 7.0}});
  // The layer goes through the writer together with learning parameters, and both are read back
  // from the verified bytes.
  const auto bytes = ser::serialize_layers({written}, learning.get());

  const fb::Model* model = ser::verified_model(bytes.data(), bytes.size());
  const fb::LayerFlatBuffer* record = model->layers()->Get(0);
  const auto params = ser::deserialize_layer_params(*record);
  // The parameters compare equal, including the entry whose value is 0.
  EXPECT_TRUE(*params == *written->params());
  EXPECT_TRUE(*ser::deserialize_learning_dict(*model->learning()) == *learning);

  // load_variables fills only variables the layer has declared and refuses unknown names, so the
  // reading layer declares the same names, types, shapes and layouts.
  auto read = buffer_test::plain_layer("w");
  read->variables_impl().add_variable("w4", TensorType::int4, Shape{5, 4}, Dense::Layout::ColMajor);
  read->variables_impl().add_variable("bias", TensorType::int32, Shape{4}, Dense::Layout::RowMajor);
  read->variables_impl().add_variable("scale", TensorType::float32, Shape{4}, Dense::Layout::RowMajor);
  ser::load_variables(&read->variables(), record);
  // The int4 column-major, int32 and float32 variables must each come back equal to what was
  // written.
  for (const auto& name : written->variables().names()) {
    EXPECT_TRUE(*read->variables().get(name) == *written->variables().get(name)) << name;
  }
}

}  // namespace
}  // namespace lumeq
