/*
 * Implements the dictionaries behind layer and learning parameters: a typed map with lookup, key
 * listing and an exact-key check, the integer and floating-point kinds built on it, their
 * factories and copies, and the remembered read behind ParamRef. Equality casts the other side to
 * the same implementation, then compares the type and every entry. The learning dictionary refuses
 * its reserved key both when constructed and on insert.
 */
#include "model/layer_params.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

namespace lumeq {

int ParamRef::in(const LayerParams& params) const {
  // A value remembered for this very object is returned without a map lookup; otherwise get may
  // throw for a missing key before anything is kept.
  if (const int* kept = value_.find(&params)) {
    return *kept;
  }
  const int value = params.get(key_);
  value_.keep(&params, value);
  return value;
}

namespace {

// "{a, b, }": every key followed by ", ", inside braces.
std::string key_list_text(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const auto& key : keys) {
    text += key + ", ";
  }
  return text + "}";
}

// Entry-wise equality in key order; values compare with ==, so NaN never
// equals anything.
template <typename T>
bool same_entries(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Both maps are sorted and of equal size, so walking them in step pairs the entries of the same
  // rank.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

template <typename T>
T DictParams<T>::get(const std::string& key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    throw std::invalid_argument("Key " + key + " not found");
  }
  return found->second;
}

template <typename T>
std::vector<std::string> DictParams<T>::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) {
    keys.push_back(entry.first);
  }
  return keys;
}

template <typename T>
void DictParams<T>::validate_keys(const std::initializer_list<const std::string>& expected) const {
  std::vector<std::string> sorted(expected.begin(), expected.end());
  // Sorting puts the expected keys in the map's own order; a duplicate in expected can never match
  // the map's unique keys, so it always throws.
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::string> received = keys();
  if (sorted != received) {
    throw std::runtime_error("Expected keys : " + key_list_text(sorted) + " received " +
                             key_list_text(received));
  }
}

// Explicit instantiations: the template members are defined only in this file, so other files link
// against these two.
template class DictParams<int>;
template class DictParams<double>;

std::unique_ptr<LayerParams> LayerParams::create(LayerType type, const std::map<std::string, int>& entries) {
  return std::make_unique<LayerParamsImpl>(type, entries);
}

std::unique_ptr<LayerParams> LayerParams::clone(const LayerParams* params) {
  auto impl = dynamic_cast<const LayerParamsImpl*>(params);
  // A null pointer fails the cast too and gets the same error.
  if (!impl) {
    throw std::invalid_argument("Invalid LayerParams object.");
  }
  return std::make_unique<LayerParamsImpl>(*impl);
}

bool LayerParamsImpl::operator==(const LayerParams& other) const {
  // The reference cast throws std::bad_cast when other is another LayerParams kind.
  const auto& impl = dynamic_cast<const LayerParamsImpl&>(other);
  return type_ == other.layer_type() && same_entries(entries_, impl.entries_);
}

const char* const kLearningTypeKey = "learning_type";

namespace {

// Stored beside the reserved entry, a parameter of that name would be lost
// on reading back.
std::invalid_argument reserved_name_error() {
  return std::invalid_argument(std::string("The learning parameter name '") + kLearningTypeKey + "' is reserved.");
}

}  // namespace

LearningParamsImpl::LearningParamsImpl(LearningType type, Entries entries)
    : DictParams<double>(std::move(entries)), type_(type) {
  // The check runs on the stored map, after the base has taken the entries.
  if (has(kLearningTypeKey)) {
    throw reserved_name_error();
  }
}

bool LearningParamsImpl::insert(const std::string& key, double value) {
  if (key == kLearningTypeKey) {
    throw reserved_name_error();
  }
  return DictParams<double>::insert(key, value);
}

std::shared_ptr<LearningParams> LearningParams::create(LearningType type,
                                                       const std::map<std::string, double>& entries) {
  return std::make_shared<LearningParamsImpl>(type, entries);
}

std::shared_ptr<LearningParams> LearningParams::clone(const LearningParams* params) {
  auto impl = dynamic_cast<const LearningParamsImpl*>(params);
  if (!impl) {
    throw std::invalid_argument("Invalid LearningParams object.");
  }
  return std::make_shared<LearningParamsImpl>(*impl);
}

bool LearningParamsImpl::operator==(const LearningParams& other) const {
  const auto& impl = dynamic_cast<const LearningParamsImpl&>(other);
  return type_ == other.learning_type() && same_entries(entries_, impl.entries_);
}

}  // namespace lumeq
