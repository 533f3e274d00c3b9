#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/first_owner_memo.h"

namespace lumeq {

enum class LayerType : int32_t {
  Unknown = 0,
  InputData = 1,
  InputConvolutional = 2,
  FullyConnected = 3,
  Convolutional = 4,
  SeparableConvolutional = 5,
  Add = 6,
  Concatenate = 12,
  Conv2D = 14,
  InputConv2D = 15,
  DepthwiseConv2D = 16,
  Conv2DTranspose = 17,
  Dequantizer = 19,
  DepthwiseConv2DTranspose = 20,
  BufferTempConv = 21,
  DepthwiseBufferTempConv = 22,
  Dense1D = 25,
  StatefulRecurrent = 26,
  Quantizer = 27,
  WispPostProcessing = 28,
};

enum class LearningType : int32_t {
  LumeqUnsupervised = 0,
};

// A layer's type and its named integer parameters, ordered by key.
class LayerParams {
 public:
  virtual ~LayerParams() = default;
  // Throws std::invalid_argument "Key <key> not found" for a missing key.
  virtual int get(const std::string& key) const = 0;
  virtual bool has(const std::string& key) const = 0;
  virtual bool erase(const std::string& key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual bool operator==(const LayerParams& other) const = 0;
  virtual LayerType layer_type() const = 0;

  bool operator!=(const LayerParams& other) const { return !(*this == other); }

  static std::unique_ptr<LayerParams> create(LayerType type, const std::map<std::string, int>& entries);
  static std::unique_ptr<LayerParams> clone(const LayerParams* params);
};

// A layer parameter read for every sample, looked up by name only the first
// time: a built layer's parameters never change, so later reads of the same
// LayerParams return the value remembered then (any thread may be first). A
// read of another LayerParams object looks the key up there. It must not
// outlive the first LayerParams it read; a copy starts afresh.
class ParamRef {
 public:
  explicit ParamRef(std::string key) : key_(std::move(key)) {}

  // Throws as LayerParams::get for a missing key.
  int in(const LayerParams& params) const;
  const std::string& key() const { return key_; }

 private:
  FirstOwnerMemo<LayerParams, int> value_;
  std::string key_;
};

// The learning rule of a layer and its named floating-point parameters.
// The entry that holds the learning type beside the learning parameters in
// a model buffer: no learning parameter may take its name.
extern const char* const kLearningTypeKey;

class LearningParams {
 public:
  virtual ~LearningParams() = default;
  virtual double get(const std::string& key) const = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual bool operator==(const LearningParams& other) const = 0;
  virtual LearningType learning_type() const = 0;

  bool operator!=(const LearningParams& other) const { return !(*this == other); }

  // Throws std::invalid_argument for an entry named kLearningTypeKey.
  static std::shared_ptr<LearningParams> create(LearningType type,
                                                const std::map<std::string, double>& entries);
  static std::shared_ptr<LearningParams> clone(const LearningParams* params);
};

// A typed dictionary ordered by plain byte-wise key comparison.
template <typename T>
class DictParams {
 public:
  using Entries = std::map<std::string, T>;

  explicit DictParams(Entries entries) : entries_(std::move(entries)) {}

  T get(const std::string& key) const;
  bool has(const std::string& key) const { return entries_.count(key) != 0; }
  bool erase(const std::string& key) { return entries_.erase(key) != 0; }
  // Adds the entry unless the key is present; true when it was added.
  bool insert(const std::string& key, T value) { return entries_.emplace(key, value).second; }
  std::vector<std::string> keys() const;
  const Entries& entries() const { return entries_; }

  // The layer constructors' exact-key-set check: throws std::runtime_error
  // "Expected keys : <expected> received <received>" unless the keys are
  // exactly `expected`.
  void validate_keys(const std::initializer_list<const std::string>& expected) const;

 protected:
  Entries entries_;
};

class LayerParamsImpl final : public LayerParams, public DictParams<int> {
 public:
  LayerParamsImpl(LayerType type, Entries entries) : DictParams<int>(std::move(entries)), type_(type) {}

  int get(const std::string& key) const override { return DictParams<int>::get(key); }
  bool has(const std::string& key) const override { return DictParams<int>::has(key); }
  bool erase(const std::string& key) override { return DictParams<int>::erase(key); }
  std::vector<std::string> keys() const override { return DictParams<int>::keys(); }
  bool operator==(const LayerParams& other) const override;
  LayerType layer_type() const override { return type_; }

 private:
  LayerType type_;
};

// The dictionary is a private base: its insert would take the reserved
// name, which a save and load would then drop.
class LearningParamsImpl final : public LearningParams, private DictParams<double> {
 public:
  // Throws std::invalid_argument for an entry named kLearningTypeKey.
  LearningParamsImpl(LearningType type, Entries entries);

  // As DictParams::insert, refusing kLearningTypeKey as the constructor does.
  bool insert(const std::string& key, double value);
  double get(const std::string& key) const override { return DictParams<double>::get(key); }
  std::vector<std::string> keys() const override { return DictParams<double>::keys(); }
  bool operator==(const LearningParams& other) const override;
  LearningType learning_type() const override { return type_; }

 private:
  LearningType type_;
};

}  // namespace lumeq
