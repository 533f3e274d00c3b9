// Model buffers that the library's writer never makes but FlatBuffers
// allows: long chains of layers, names listed many times, and names that
// overlap inside one stored string (an offset may point into another
// string's bytes). Built with the FlatBuffers builder and the generated
// schema code, never with the model writer; the overlapping strings are
// placed by hand inside one stored byte vector.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "model/layer_params.h"
#include "schemas/model_generated.h"

namespace lumeq {
namespace crafted {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::String;
using Records = std::vector<Offset<fb::LayerFlatBuffer>>;

inline Offset<fb::LayerParams> dict_params(FlatBufferBuilder* b, LayerType type,
                                           std::vector<std::pair<const char*, int>> entries = {}) {
  entries.emplace_back("layer_type", static_cast<int>(type));
  std::vector<Offset<fb::DictParamsEntry>> stored;
  for (const auto& entry : entries) {
    stored.push_back(fb::CreateDictParamsEntryDirect(*b, entry.first, entry.second));
  }
  return fb::CreateLayerParams(*b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParamsDirect(*b, &stored));
}

// InputData of `channels` unsigned 8-bit values.
inline Offset<fb::LayerParams> input_params(FlatBufferBuilder* b, int channels = 1) {
  return dict_params(b, LayerType::InputData,
                     {{"input_bits", 8}, {"input_width", 1}, {"input_height", 1}, {"input_channels", channels},
                      {"input_signed", 0}});
}

inline Offset<fb::LayerFlatBuffer> record(FlatBufferBuilder* b, Offset<String> name, Offset<fb::LayerParams> params,
                                          const std::vector<Offset<String>>& inbounds,
                                          Offset<flatbuffers::Vector<Offset<fb::TensorFlatBuffer>>> variables) {
  return fb::CreateLayerFlatBuffer(*b, 1, name, variables, params, b->CreateVector(inbounds));
}

inline std::vector<uint8_t> finish(FlatBufferBuilder* b, const Records& records) {
  b->Finish(fb::CreateModel(*b, b->CreateVector(records), 0, b->CreateString("2.19.1")));
  return {b->GetBufferPointer(), b->GetBufferPointer() + b->GetSize()};
}

// Strings placed by hand in one stored byte vector: string(k) is the
// string whose 4-byte length sits at byte k of `bytes` (k a multiple of 4);
// its characters follow and a 0 byte must end them.
class SharedBytes {
 public:
  SharedBytes(FlatBufferBuilder* b, const std::vector<uint8_t>& bytes) : vector_(b->CreateVector(bytes).o) {}
  // Offsets count from the end of the buffer: byte k of the vector lies
  // k + 4 bytes after the vector's own length.
  Offset<String> string(uint32_t k) const { return Offset<String>(vector_ - 4 - k); }

 private:
  uint32_t vector_;
};

inline void put_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

struct ChainOptions {
  // The last layer names a layer that does not exist, so that the reader
  // refuses a model it has nearly built.
  bool dangling_end = false;
  // Channels of the input; each Dequantizer stores its "scales" (zeros)
  // when above 1, so that the buffer holds what its layers take.
  int channels = 1;
  // Each record stores its own parameters, as the writer's do; otherwise
  // all point at one parameter table.
  bool own_parameters = false;
  // When above 0, the variables vector of each Dequantizer (its own) lists
  // one tensor "wta_groups" shared by all, holding the trivial grouping of
  // this many neurons (group i for neuron i), which the reader drops.
  uint32_t shared_wta_groups = 0;
};

// InputData "in", then `count` Dequantizers, each fed by the one before
// (names from `name_of`, each stored once; the inbound lists point at
// them), sharing one parameter table unless asked otherwise.
template <typename NameOf>
std::vector<uint8_t> dequantizer_chain(FlatBufferBuilder* b, size_t count, NameOf&& name_of,
                                       const ChainOptions& options = {}) {
  const auto shared_params = dict_params(b, LayerType::Dequantizer);
  const auto no_variables = b->CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  const std::vector<uint32_t> shape = {static_cast<uint32_t>(options.channels)};
  const std::vector<uint8_t> zeros(4 * shape[0], 0);
  const uint8_t float32_code = 1;
  Offset<fb::TensorFlatBuffer> wta_groups;
  if (options.shared_wta_groups) {
    const std::vector<uint32_t> groups_shape = {options.shared_wta_groups};
    std::vector<uint8_t> groups(4 * size_t{options.shared_wta_groups});
    for (uint32_t i = 0; i < options.shared_wta_groups; ++i) {
      put_u32(&groups, 4 * size_t{i}, i);
    }
    const uint8_t int32_code = 0;
    wta_groups = fb::CreateTensorFlatBufferDirect(*b, "wta_groups", &groups_shape, &groups, int32_code, 1);
  }
  Offset<String> previous = name_of(b, 0);
  Records records{record(b, previous, input_params(b, options.channels), {}, no_variables)};
  for (size_t i = 1; i <= count; ++i) {
    const Offset<String> name = name_of(b, i);
    const Offset<String> inbound = options.dangling_end && i == count ? b->CreateString("nowhere") : previous;
    std::vector<Offset<fb::TensorFlatBuffer>> tensors;
    if (options.channels > 1) {
      tensors.push_back(fb::CreateTensorFlatBufferDirect(*b, "scales", &shape, &zeros, float32_code, 1));
    }
    if (options.shared_wta_groups) {
      tensors.push_back(wta_groups);
    }
    const auto variables = tensors.empty() ? no_variables : b->CreateVector(tensors);
    const auto params = options.own_parameters ? dict_params(b, LayerType::Dequantizer) : shared_params;
    records.push_back(record(b, name, params, {inbound}, variables));
    previous = name;
  }
  return finish(b, records);
}

// The chain with names "in", "d1", "d2"...
inline std::vector<uint8_t> chain(size_t count, const ChainOptions& options = {}) {
  FlatBufferBuilder b;
  return dequantizer_chain(
      &b, count,
      [](FlatBufferBuilder* b, size_t i) { return b->CreateString(i == 0 ? "in" : "d" + std::to_string(i)); },
      options);
}

// The chain of `records` Dequantizers, each storing its own parts as the
// writer's records do, all listing one stored "wta_groups" tensor of
// `groups` groups: about 104 bytes a record and 4 a group.
inline std::vector<uint8_t> records_sharing_wta_groups(size_t records, uint32_t groups) {
  ChainOptions options;
  options.own_parameters = true;
  options.shared_wta_groups = groups;
  return chain(records, options);
}

// The bytes of `words` strings that are the tails of one string: the
// lengths of all the strings come first, one 4-byte word each, then `tail`
// letters `letter` and the final 0. String i (at byte 4 x i) is the one
// whose length is word i, so its characters are the words after it and the
// letters: about 2 x `words` x `words` bytes of strings from 4 x `words`.
inline std::vector<uint8_t> tails_of_one_string(size_t words, size_t tail, char letter) {
  std::vector<uint8_t> bytes(4 * words + tail + 1, static_cast<uint8_t>(letter));
  const size_t end = bytes.size() - 1;
  bytes[end] = 0;
  for (size_t i = 0; i < words; ++i) {
    put_u32(&bytes, 4 * i, static_cast<uint32_t>(end - 4 * i - 4));
  }
  return bytes;
}

// The chain whose `count` + 1 names are the tails of one stored string.
inline std::vector<uint8_t> chain_named_by_tails(size_t count, size_t tail = 4) {
  FlatBufferBuilder b;
  const SharedBytes shared(&b, tails_of_one_string(count + 1, tail, 'n'));
  return dequantizer_chain(&b, count, [&](FlatBufferBuilder*, size_t i) { return shared.string(4 * i); });
}

// Dictionaries that list one entry table `times` times, its key of
// `key_bytes` letters, without their type entry: a Dequantizer record "d"
// whose parameters are such a dictionary, or a model of one InputData
// record whose learning parameters are.
inline std::vector<uint8_t> parameters_listing_one_entry(size_t key_bytes, size_t times) {
  FlatBufferBuilder b;
  const auto entry = fb::CreateDictParamsEntry(b, b.CreateString(std::string(key_bytes, 'k')), 1);
  const auto dict = fb::CreateDictParams(b, b.CreateVector(std::vector<Offset<fb::DictParamsEntry>>(times, entry)));
  const auto params = fb::CreateLayerParams(b, 0, fb::TypedParams_NONE, 0, dict);
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  return finish(&b, {record(&b, b.CreateString("d"), params, {}, no_variables)});
}

// `padding` bytes that nothing points at, when above 0, lengthen the buffer
// by their count and a length word, rounded up to the buffer's alignment.
inline std::vector<uint8_t> learning_listing_one_entry(size_t key_bytes, size_t times, size_t padding = 0) {
  FlatBufferBuilder b;
  if (padding) {
    b.CreateVector(std::vector<uint8_t>(padding, 0));
  }
  const auto entry = fb::CreateDictParamsDoubleEntry(b, b.CreateString(std::string(key_bytes, 'k')), 1.0);
  const auto learning =
      fb::CreateDictParamsDouble(b, b.CreateVector(std::vector<Offset<fb::DictParamsDoubleEntry>>(times, entry)));
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  const Records records{record(&b, b.CreateString("in"), input_params(&b), {}, no_variables)};
  b.Finish(fb::CreateModel(b, b.CreateVector(records), learning, b.CreateString("2.19.1")));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The model of learning_listing_one_entry of a one-letter key listed
// `times` times, in exactly `bytes` bytes: FlatBuffers' verifier enters
// `times` + 11 tables (the model; the InputData record, its parameter
// table, its dictionary and the dictionary's 6 entries; the learning
// dictionary; its entries). The learning values are 8-byte numbers, so
// the buffer's size is a multiple of 8: `bytes` must be one too, and at
// least 8 above the unpadded size.
inline std::vector<uint8_t> learning_tables_in(size_t times, size_t bytes) {
  const size_t unpadded = learning_listing_one_entry(1, times).size();
  std::vector<uint8_t> padded;
  if (bytes >= unpadded + 8) {
    padded = learning_listing_one_entry(1, times, bytes - unpadded - 4);
  }
  if (padded.size() != bytes) {
    throw std::logic_error("no buffer of " + std::to_string(bytes) + " bytes lists one learning entry " +
                           std::to_string(times) + " times");
  }
  return padded;
}

// A Dequantizer record "d" whose `count` parameter keys are the tails of
// one stored string: distinct keys, each at its own address, of about
// 2 x `count` x `count` bytes in all, with the layer type entry.
inline std::vector<uint8_t> parameter_keys_named_by_tails(size_t count) {
  FlatBufferBuilder b;
  const SharedBytes shared(&b, tails_of_one_string(count, 4, 'k'));
  std::vector<Offset<fb::DictParamsEntry>> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back(fb::CreateDictParamsEntry(b, shared.string(static_cast<uint32_t>(4 * i)), 1));
  }
  entries.push_back(
      fb::CreateDictParamsEntry(b, b.CreateString("layer_type"), static_cast<int>(LayerType::Dequantizer)));
  const auto params = fb::CreateLayerParams(b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParams(b, b.CreateVector(entries)));
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  return finish(&b, {record(&b, b.CreateString("d"), params, {}, no_variables)});
}

// InputData named by `name_bytes` letters, then one Dequantizer "d" that
// lists it `times` times as its inbound layer.
inline std::vector<uint8_t> inbound_listed(size_t name_bytes, size_t times) {
  FlatBufferBuilder b;
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  const auto in = b.CreateString(std::string(name_bytes, 'i'));
  const Records records{record(&b, in, input_params(&b), {}, no_variables),
                        record(&b, b.CreateString("d"), dict_params(&b, LayerType::Dequantizer),
                               std::vector<Offset<String>>(times, in), no_variables)};
  return finish(&b, records);
}

// InputData "in" of one channel, then `levels` Concatenates "c1", "c2"...,
// each fed twice by the one before: level i outputs 2^i channels. None has
// output bits of its own, so each outputs its input's.
inline std::vector<uint8_t> doubling_concatenations(int levels) {
  FlatBufferBuilder b;
  const auto params = dict_params(&b, LayerType::Concatenate);
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  Offset<String> previous = b.CreateString("in");
  Records records{record(&b, previous, input_params(&b), {}, no_variables)};
  for (int i = 1; i <= levels; ++i) {
    const auto name = b.CreateString("c" + std::to_string(i));
    records.push_back(record(&b, name, params, {previous, previous}, no_variables));
    previous = name;
  }
  return finish(&b, records);
}

// InputData "in", then `count` Dequantizers named "Dequantizer_<n>" for
// the numbers that `count` unnamed Dequantizers after them would be given
// first, then those unnamed ones, each record storing its own parts as the
// writer's do. `padding` bytes that nothing points at make the buffer large
// enough for the reader to make all these layers.
inline std::vector<uint8_t> unnamed_after_their_default_names(size_t count, size_t padding) {
  FlatBufferBuilder b;
  b.CreateVector(std::vector<uint8_t>(padding, 0));
  const auto own_record = [&](const std::string& name) {
    return record(&b, b.CreateString(name), dict_params(&b, LayerType::Dequantizer), {},
                  b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{}));
  };
  Records records{record(&b, b.CreateString("in"), input_params(&b), {},
                         b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{}))};
  for (size_t i = 0; i < count; ++i) {
    records.push_back(own_record("Dequantizer_" + std::to_string(count + 2 + i)));
  }
  for (size_t i = 0; i < count; ++i) {
    records.push_back(own_record(""));
  }
  return finish(&b, records);
}

// The characters of the names of overlapping_names(length): the unit of 8
// bytes that repeats, read from its fifth byte on.
inline std::string overlapping_name(uint32_t length) {
  const uint8_t unit[8] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), 'w', 't',
                           's', 0};
  std::string name;
  for (uint32_t i = 0; i < length; ++i) {
    name += static_cast<char>(unit[(4 + i) % 8]);
  }
  return name;
}

// InputData "in" and a Dequantizer "d" whose record stores `count` tensors
// named by `length`-byte strings that start 8 bytes apart in one stored
// run of the unit [length as 4 bytes, 'w', 't', 's', 0]: each string's
// characters are the units after its length, so all the names are equal,
// each at its own address. `length` must be 3 more than a multiple of 8, so
// that a 0 byte ends every name.
inline std::vector<uint8_t> overlapping_tensor_names(size_t count, uint32_t length) {
  std::vector<uint8_t> bytes(8 * count + length + 8);
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    put_u32(&bytes, at, length);
    bytes[at + 4] = 'w';
    bytes[at + 5] = 't';
    bytes[at + 6] = 's';
    bytes[at + 7] = 0;
  }
  FlatBufferBuilder b;
  const SharedBytes shared(&b, bytes);
  const std::vector<uint32_t> shape = {1};
  const std::vector<uint8_t> data(4, 0);
  const auto shape_vector = b.CreateVector(shape);
  const auto data_vector = b.CreateVector(data);
  std::vector<Offset<fb::TensorFlatBuffer>> tensors;
  for (size_t i = 0; i < count; ++i) {
    tensors.push_back(fb::CreateTensorFlatBuffer(b, shared.string(static_cast<uint32_t>(8 * i)), shape_vector,
                                                 data_vector, 1, 1));
  }
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  const Records records{record(&b, b.CreateString("in"), input_params(&b), {}, no_variables),
                        record(&b, b.CreateString("d"), dict_params(&b, LayerType::Dequantizer),
                               {b.CreateString("in")}, b.CreateVector(tensors))};
  return finish(&b, records);
}

// The lists of offsets a layer record points at.
enum class RecordList { Inbounds, Variables, ParameterEntries };

// InputData "in", then `records` Dequantizers "d1", "d2"... that all point
// at one stored list of `length` equal elements: the name "in" as their
// inbound layers, one tensor "scales" as their variables, or the layer type
// entry of their parameter dictionary. FlatBuffers' verifier walks such a
// list once for every record pointing at it.
inline std::vector<uint8_t> records_sharing_one_list(RecordList list, size_t records, size_t length) {
  FlatBufferBuilder b;
  const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
  const auto no_inbounds = b.CreateVector(std::vector<Offset<String>>{});
  const auto in = b.CreateString("in");
  auto inbounds = no_inbounds;
  auto variables = no_variables;
  auto params = dict_params(&b, LayerType::Dequantizer);
  if (list == RecordList::Inbounds) {
    inbounds = b.CreateVector(std::vector<Offset<String>>(length, in));
  } else if (list == RecordList::Variables) {
    const std::vector<uint32_t> shape = {1};
    const std::vector<uint8_t> zeros(4, 0);
    const auto scales = fb::CreateTensorFlatBufferDirect(b, "scales", &shape, &zeros, 1, 1);
    variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>(length, scales));
  } else {
    const auto entry = fb::CreateDictParamsEntryDirect(b, "layer_type", static_cast<int>(LayerType::Dequantizer));
    const auto entries = b.CreateVector(std::vector<Offset<fb::DictParamsEntry>>(length, entry));
    params = fb::CreateLayerParams(b, 0, fb::TypedParams_NONE, 0, fb::CreateDictParams(b, entries));
  }
  Records stored{fb::CreateLayerFlatBuffer(b, 1, in, no_variables, input_params(&b), no_inbounds)};
  for (size_t i = 1; i <= records; ++i) {
    stored.push_back(
        fb::CreateLayerFlatBuffer(b, 1, b.CreateString("d" + std::to_string(i)), variables, params, inbounds));
  }
  return finish(&b, stored);
}

// A name of at most 3 bytes for record i, so that it takes 8 bytes stored.
inline std::string short_name(size_t i) {
  std::string name;
  do {
    name += static_cast<char>('A' + i % 52);
    i /= 52;
  } while (i);
  return name;
}

// The layers of chain_sharing_one_dictionary and what feeds them.
struct DictionaryChain {
  LayerType type;
  std::vector<std::pair<const char*, int>> entries;
  int channels = 1;
  int input_bits = 8;
  // Each record lists the one before this many times.
  int inbounds = 1;
  // Each record stores its own dictionary and entry list, which point at
  // the entry tables shared by all.
  bool own_dictionaries = false;
};

// Layers of one channel, the smallest parameters of the heaviest types in
// memory.
inline DictionaryChain conv2d_chain() {
  return {LayerType::Conv2D,
          {{"filters", 1}, {"kernel_size", 1}, {"kernel_stride", 1}, {"padding", 0}, {"pool_type", 0},
           {"pool_size", -1}, {"pool_stride", -1}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}}};
}

inline DictionaryChain recurrent_chain() {
  return {LayerType::StatefulRecurrent,
          {{"subsample", 1}, {"stateful_channels", 1}, {"output_channels", 1}, {"buffer_bits", 32}, {"output_bits", 8},
           {"post_op_buffer_bits", 32}, {"internal_state_bits", 16}, {"activation", 1}}};
}

// InputData "0" of the chain's channels and bits, then a chain of
// `count` layers of the chain's type whose records each store their own
// short name, an own parameter table (8 bytes) pointing at one dictionary
// shared by all (unless they own theirs), an own empty variables vector and
// an own inbounds list naming the record before: about 56 bytes a record. Bytes that nothing
// points at pad the buffer to `bytes_per_record` bytes a record when the
// records take fewer.
inline std::vector<uint8_t> chain_sharing_one_dictionary(const DictionaryChain& chain, size_t count,
                                                         size_t bytes_per_record) {
  auto entries = chain.entries;
  entries.emplace_back("layer_type", static_cast<int>(chain.type));
  const auto build = [&](size_t padding) {
    FlatBufferBuilder b;
    b.CreateVector(std::vector<uint8_t>(padding, 0));
    std::vector<Offset<fb::DictParamsEntry>> stored_entries;
    for (const auto& entry : entries) {
      stored_entries.push_back(fb::CreateDictParamsEntryDirect(b, entry.first, entry.second));
    }
    const auto shared_dict = fb::CreateDictParamsDirect(b, &stored_entries);
    const auto input = dict_params(&b, LayerType::InputData,
                                   {{"input_bits", chain.input_bits}, {"input_width", 1}, {"input_height", 1},
                                    {"input_channels", chain.channels}, {"input_signed", 0}});
    Records records{record(&b, b.CreateString("0"), input, {},
                           b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{}))};
    std::string previous = "0";
    for (size_t i = 0; i < count; ++i) {
      const std::string name = short_name(i);
      const auto dict = chain.own_dictionaries ? fb::CreateDictParamsDirect(b, &stored_entries) : shared_dict;
      const auto params = fb::CreateLayerParams(b, 0, fb::TypedParams_NONE, 0, dict);
      std::vector<Offset<String>> inbounds;
      for (int k = 0; k < chain.inbounds; ++k) {
        inbounds.push_back(b.CreateString(previous));
      }
      const auto no_variables = b.CreateVector(std::vector<Offset<fb::TensorFlatBuffer>>{});
      records.push_back(record(&b, b.CreateString(name), params, inbounds, no_variables));
      previous = name;
    }
    return finish(&b, records);
  };
  const size_t unpadded = build(0).size();
  const size_t wanted = (count + 1) * bytes_per_record;
  return wanted > unpadded ? build(wanted - unpadded) : build(0);
}

}  // namespace crafted
}  // namespace lumeq
