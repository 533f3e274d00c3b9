/*
 * Keeps a layer's named dense tensors in map entries that are never erased, so VariableRef can
 * remember where a tensor is held after one lookup. A drop parks the entry in dropped_ until the
 * name is declared again. Under a Staging, declarations and drops wait as prebuilt nodes that
 * commit applies without allocating. set copies a value's bytes into the existing tensor after
 * shape, type and callback checks, inside the optional gate.
 */
#include "model/variables.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace lumeq {
namespace {

[[noreturn]] void no_such_variable(const std::string& name) {
  throw std::invalid_argument("No such variable '" + name + "'.");
}

std::string dims_text(const std::vector<uint32_t>& dims) {
  std::string text;
  for (uint32_t dim : dims) {
    text += std::to_string(dim) + " ";
  }
  return text;
}

// Values are copied byte for byte into the variable, so they must take the
// same bytes per element and be of the same kind (integer or float).
bool storable_as(TensorType value, TensorType variable) {
  // Example: int8 into uint8 passes (one byte each, neither float); int32 into float32 fails
  // although both take four bytes.
  return bytes_per_element(value) == bytes_per_element(variable) &&
         (value == TensorType::float32) == (variable == TensorType::float32);
}

// Innermost ScopedDeclareCheck of this thread. Each one saves the previous pointer and restores
// it, so scopes must close in reverse order of opening.
thread_local const VariablesImpl::DeclareCheck* scoped_declare_check = nullptr;

// Holds the gate for one set, and a share of it: the set may wait while
// the model that owns the gate goes.
class Entered {
 public:
  explicit Entered(std::shared_ptr<VariablesImpl::Gate> gate) : gate_(std::move(gate)) {
    if (gate_) gate_->enter();
  }
  ~Entered() {
    if (gate_) gate_->leave();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  const std::shared_ptr<VariablesImpl::Gate> gate_;
};

}  // namespace

VariablesImpl::ScopedDeclareCheck::ScopedDeclareCheck(DeclareCheck check)
    : check_(std::move(check)), outer_(scoped_declare_check) {
  scoped_declare_check = &check_;
}

VariablesImpl::ScopedDeclareCheck::~ScopedDeclareCheck() { scoped_declare_check = outer_; }

std::vector<std::string> VariablesImpl::names() const {
  std::vector<std::string> names;
  names.reserve(variables_.size());
  for (const auto& entry : variables_) {
    names.push_back(entry.first);
  }
  return names;
}

std::shared_ptr<const Dense> VariablesImpl::get(const std::string& name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) {
    no_such_variable(name);
  }
  return found->second;
}

const Dense& VariablesImpl::at(const std::string& name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) {
    no_such_variable(name);
  }
  return *found->second;
}

const std::shared_ptr<Dense>* VariablesImpl::holder(const std::string& name) const {
  auto found = variables_.find(name);
  return found == variables_.end() ? nullptr : &found->second;
}

const Dense& VariableRef::in(const Variables& variables) const {
  // Already remembered for this Variables: the memo's pointer leads to the map's shared pointer,
  // then to the tensor, with no lookup.
  if (const auto* held = held_.find(&variables)) {
    return ***held;
  }
  // When the memo already keeps an entry (for another Variables), this read skips holder and looks
  // the name up through at, which throws when absent.
  const std::shared_ptr<Dense>* held = held_.kept() ? nullptr : variables.holder(name_);
  if (held == nullptr) {
    return variables.at(name_);
  }
  held_.keep(&variables, held);
  return **held;
}

std::shared_ptr<Dense> VariablesImpl::get(const std::string& name) {
  auto found = variables_.find(name);
  return found == variables_.end() ? nullptr : found->second;
}

std::shared_ptr<Dense> VariablesImpl::add_variable(const std::string& name, TensorType type,
                                                   const Shape& shape, Dense::Layout layout) {
  // The object's own check wins over the thread's scoped one. Either runs before Dense::create, so
  // a refused declaration allocates nothing.
  if (on_declare_) {
    on_declare_(name, type, shape);
  } else if (scoped_declare_check) {
    (*scoped_declare_check)(name, type, shape);
  }
  std::shared_ptr<Dense> tensor = Dense::create(type, shape, layout);
  if (staging_) {
    stage(name, tensor);
    return tensor;
  }
  auto entry = variables_.find(name);
  if (entry == variables_.end()) {
    // Moving the node moves no entry.
    auto dropped = dropped_.extract(name);
    // The taken-back node keeps the address a VariableRef may hold. New entries are made only for
    // names absent from dropped_, so no name is ever in both maps.
    entry = dropped ? variables_.insert(std::move(dropped)).position : variables_.emplace(name, nullptr).first;
  }
  entry->second = tensor;
  return tensor;
}

void VariablesImpl::drop_variable(const std::string& name) {
  if (staging_) {
    stage(name, nullptr);
    return;
  }
  auto entry = variables_.extract(name);
  if (entry) {
    dropped_.insert(std::move(entry));
  }
}

void VariablesImpl::stage(const std::string& name, std::shared_ptr<Dense> tensor) {
  // Building the node in a scratch map allocates here, where a failure only discards the staging,
  // so apply_staged need not allocate.
  Entries made;
  made.emplace(name, std::move(tensor));
  staged_.push_back(made.extract(made.begin()));
}

// Only node moves and shared pointer assignments: no allocation.
void VariablesImpl::apply_staged() noexcept {
  for (Entries::node_type& change : staged_) {
    const std::string& name = change.key();
    // A null tensor marks a staged drop; its own node is discarded when staged_ is cleared.
    if (!change.mapped()) {
      auto entry = variables_.extract(name);
      if (entry) {
        dropped_.insert(std::move(entry));
      }
      continue;
    }
    auto entry = variables_.find(name);
    if (entry == variables_.end()) {
      auto dropped = dropped_.extract(name);
      // A name in neither map takes the staged node itself. Otherwise the existing or taken-back
      // entry only gets the new pointer and keeps its address.
      if (!dropped) {
        variables_.insert(std::move(change));
        continue;
      }
      entry = variables_.insert(std::move(dropped)).position;
    }
    entry->second = std::move(change.mapped());
  }
}

VariablesImpl::Staging::Staging(VariablesImpl* variables) : variables_(variables) {
  if (variables_->staging_) {
    throw std::logic_error("Variables are already staging a build.");
  }
  variables_->staging_ = true;
}

VariablesImpl::Staging::~Staging() {
  variables_->staged_.clear();
  variables_->staging_ = false;
}

void VariablesImpl::Staging::commit() noexcept {
  // Cleared first, so declarations and drops made after commit go straight to the maps.
  variables_->staging_ = false;
  variables_->apply_staged();
  variables_->staged_.clear();
}

void VariablesImpl::set(const std::string& name, std::shared_ptr<const Dense> value) {
  // Held until return or throw, so the gate covers the lookup, the checks, the copy and the change
  // notice.
  const Entered entered(gate_);
  auto found = variables_.find(name);
  if (found == variables_.end()) {
    no_such_variable(name);
  }
  if (!value) {
    throw std::invalid_argument("Cannot set variable '" + name + "' from an empty tensor.");
  }
  const std::shared_ptr<Dense>& variable = found->second;

  std::vector<uint32_t> dims = value->dimensions().to_vector();
  // Example: a ColMajor value of shape (3, 4) set into a RowMajor variable of shape (4, 3) is
  // compared as (4, 3) and passes.
  if (value->layout() != variable->layout()) {
    std::reverse(dims.begin(), dims.end());
  }
  const std::vector<uint32_t> expected = variable->dimensions().to_vector();
  if (dims != expected) {
    throw std::invalid_argument("Unexpected tensor shape: ( " + dims_text(dims) + ") instead of ( " +
                                dims_text(expected) + ")");
  }
  if (!storable_as(value->type(), variable->type())) {
    throw std::invalid_argument(std::string("Unexpected tensor type: ") + Tensor::type_name(value->type()) +
                                " instead of " + Tensor::type_name(variable->type()) + " for variable '" +
                                name + "'.");
  }
  // May throw to refuse the value before any byte of the variable is overwritten.
  if (on_check_) {
    on_check_(name, *value);
  }
  const size_t bytes = variable->buffer()->size();
  if (bytes) {
    std::memmove(variable->buffer()->data(), value->buffer()->data(), bytes);
  }
  if (on_change_) {
    on_change_(name, variable);
  }
}

}  // namespace lumeq
