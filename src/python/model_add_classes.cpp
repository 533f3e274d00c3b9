// Model.add_classes: a wider compiled FullyConnected last layer that keeps
// what the old one learned.
#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "model/learning_setup.h"
#include "python/py_model.h"

namespace lumeq {
namespace python {
namespace {

using Variable = std::shared_ptr<const Dense>;

std::shared_ptr<Dense> copy_of(const Dense& tensor) {
  return Dense::copy(tensor.buffer()->data(), tensor.buffer()->size(), tensor.type(), tensor.dimensions(),
                     tensor.layout());
}

[[noreturn]] void refuse_carry(const std::string& layer, const std::string& name) {
  throw std::runtime_error("Cannot carry the variable " + name + " of layer " + layer +
                           " over: its shape does not fit the new layer.");
}

// The old neurons' weights, for every input, at the start of the new run of
// neurons of that input (weights are (units, inputs, 1, 1), units contiguous).
void carry_weights(const std::string& layer, const Dense& old, Dense* fresh) {
  const int8_t* from = old.data<int8_t>();
  int8_t* to = fresh->data<int8_t>();
  const Shape a = old.dimensions();
  const Shape b = fresh->dimensions();
  bool fits = a.size() == b.size() && a.size() >= 2 && old.layout() == Dense::Layout::ColMajor &&
              fresh->layout() == Dense::Layout::ColMajor && a[0] <= b[0];
  for (size_t d = 1; fits && d < a.size(); ++d) {
    fits = a[d] == b[d];
  }
  if (!fits) {
    refuse_carry(layer, "weights");
  }
  const uint64_t inputs = old.size() / a[0];
  for (uint64_t j = 0; j < inputs; ++j) {
    std::memcpy(to + j * fresh->strides()[1], from + j * old.strides()[1], a[0]);
  }
}

// Per-neuron values: the old neurons' values come first.
void carry_leading(const std::string& layer, const std::string& name, const Dense& old, Dense* fresh) {
  if (old.type() != fresh->type() || old.buffer()->size() > fresh->buffer()->size()) {
    refuse_carry(layer, name);
  }
  std::memcpy(fresh->buffer()->data(), old.buffer()->data(), old.buffer()->size());
}

void carry_learned_state(const Layer& old, Layer* fresh) {
  for (const std::string& name : old.variables().names()) {
    const Variable learned = old.variables().get(name);
    const std::shared_ptr<Dense> values = copy_of(*fresh->variables().get(name));
    if (name == "weights") {
      carry_weights(old.get_name(), *learned, values.get());
    } else {
      carry_leading(old.get_name(), name, *learned, values.get());
    }
    fresh->variables().set(name, values);
  }
}

// The model as it was before the last layer was taken out: `old` back after
// `inbounds`, compiled again, with its own values.
void restore_last_layer(Model* model, const std::shared_ptr<Layer>& old, const std::shared_ptr<Layer>& fresh,
                        const std::vector<std::shared_ptr<Layer>>& inbounds, const LearningParams& learning,
                        const std::map<std::string, std::shared_ptr<Dense>>& saved) {
  const size_t count = model->get_layer_count();
  if (count > 0 && model->get_layer(count - 1) == fresh) {
    model->pop_layer();
  }
  model->add(old, inbounds);
  // Built again, `old` dropped its learning set-up: it gets back the one it
  // held, which compiling keeps as it was, and the learned values come back
  // even if compiling again fails.
  for (const auto& entry : saved) {
    declare_kept_learning_variable(old.get(), entry.first);
  }
  std::exception_ptr failure;
  try {
    compile_keeping_set_up(model, learning);
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread as the program ends
  } catch (...) {
    failure = std::current_exception();
  }
  for (const auto& [name, values] : saved) {
    old->variables().set(name, values);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace

void PyModel::add_classes(int32_t num_add_classes) {
  if (num_add_classes <= 0) {
    throw std::invalid_argument("The number of classes to add must be positive.");
  }
  const size_t count = model_->get_layer_count();
  if (count == 0) {
    throw std::runtime_error("The model must have at least one layer.");
  }
  const std::shared_ptr<Layer> old = model_->get_layer(count - 1);
  if (old->params()->layer_type() != LayerType::FullyConnected) {
    throw std::runtime_error("The last layer must be a FullyConnected layer.");
  }
  if (!model_->learning()) {
    throw std::runtime_error("The last layer must be compiled.");
  }
  const std::shared_ptr<const LearningParams> old_learning = LearningParams::clone(model_->learning());
  std::map<std::string, double> entries;
  for (const std::string& key : old_learning->keys()) {
    entries[key] = old_learning->get(key);
  }
  const double classes = entries.count("num_classes") ? entries["num_classes"] : 0.0;
  if (!(classes >= 1.0)) {
    throw std::runtime_error("Cannot add classes to a layer compiled without a positive number of classes.");
  }
  entries["num_classes"] = classes + num_add_classes;

  const LayerParams& params = *old->params();
  const int units = params.get("units");
  const int64_t per_class = static_cast<int64_t>(units / classes);
  const int64_t new_units = units + per_class * num_add_classes;
  if (new_units > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("Too many units for the new layer.");
  }
  const auto new_learning = LearningParams::create(old_learning->learning_type(), entries);
  const auto new_params = LayerParams::create(LayerType::FullyConnected,
                                              {{"units", static_cast<int>(new_units)},
                                               {"weights_bits", params.get("weights_bits")},
                                               {"activation", params.get("activation")},
                                               {"act_bits", params.get("act_bits")}});
  const std::shared_ptr<Layer> fresh = Layer::create(new_params.get(), old->get_name());

  const std::vector<std::shared_ptr<Layer>> inbounds = old->inbound_layers();
  std::map<std::string, std::shared_ptr<Dense>> saved;
  for (const std::string& name : old->variables().names()) {
    saved[name] = copy_of(*old->variables().get(name));
  }
  model_->pop_layer();
  try {
    model_->add(fresh, inbounds);
    model_->compile(*new_learning);
    carry_learned_state(*old, fresh.get());
  } catch (...) {
    try {
      restore_last_layer(model_.get(), old, fresh, inbounds, *old_learning, saved);
    } catch (...) {
      // The first error tells the caller what went wrong.
    }
    throw;
  }
}

}  // namespace python
}  // namespace lumeq
