// The model's structure: adding and removing layers, lookups, shapes.
#include "model/model_impl.h"

#include <algorithm>
#include <stdexcept>

#include "mapping/text_format.h"
#include "model/layer_impl.h"
#include "model/serialization.h"

namespace lumeq {
namespace {

bool contains(const std::vector<std::shared_ptr<Layer>>& layers, const Layer* layer) {
  return std::any_of(layers.begin(), layers.end(), [&](const auto& l) { return l.get() == layer; });
}

// A layer linked into a graph: something feeds from it, or one of its
// inbound layers still lists it as fed.
bool is_linked(const std::shared_ptr<Layer>& layer) {
  if (!layer->outbound_layers().empty()) {
    return true;
  }
  for (const auto& inbound : layer->inbound_layers()) {
    if (inbound && contains(inbound->outbound_layers(), layer.get())) {
      return true;
    }
  }
  return false;
}

template <typename Result, typename Layers>
Result layer_at(const Layers& layers, size_t index) {
  if (index >= layers.size()) {
    throw std::invalid_argument("No layer at index " + std::to_string(index) + ".");
  }
  return layers[index];
}

template <typename Result, typename Layers>
Result layer_named(const Layers& layers, size_t position, const std::string& name) {
  if (position == LayerNameIndex::npos) {
    throw std::invalid_argument("The layer named '" + name + "' doesn't exist.");
  }
  return layers[position];
}

}  // namespace

std::unique_ptr<Model> Model::create() { return std::make_unique<ModelImpl>(); }

bool layer_name_exists(const std::vector<std::shared_ptr<Layer>>& layers, const std::string& name) {
  return std::any_of(layers.begin(), layers.end(), [&](const auto& layer) { return layer->get_name() == name; });
}

ModelImpl::~ModelImpl() {
  // Layers the caller still holds may join another model. They keep the
  // gate, which no mapping holds any more: a set that another thread began
  // through one of them may be reading it right now, as when the model goes
  // the moment a mapping that set waited for ends.
  for (const auto& layer : layers_) {
    static_cast<LayerImpl&>(*layer).set_in_model(false);
    static_cast<LayerImpl&>(*layer).set_rename_hook({});
  }
}

bool ModelImpl::holds(const Layer& layer) const {
  // The model holds only layers made by Layer::create.
  const auto* impl = dynamic_cast<const LayerImpl*>(&layer);
  if (!impl) {
    return false;
  }
  const size_t position = position_of(impl->name());
  if (position != LayerNameIndex::npos && layers_[position].get() == &layer) {
    return true;
  }
  // Only a layer renamed to the name of an earlier one is listed elsewhere.
  return contains(layers_, &layer);
}

void ModelImpl::check_new_layer(const std::shared_ptr<Layer>& layer) const {
  if (!layer || !dynamic_cast<LayerImpl*>(layer.get())) {
    throw std::invalid_argument("Only layers instantiated using Layer::create can be added to a Model.");
  }
  if (!is_ip_compatible(layer->ip_version())) {
    throw std::invalid_argument("The IP version of the layer does not match those of the other layers of the Model.");
  }
  const std::string& name = static_cast<const LayerImpl&>(*layer).name();
  if (!name.empty() && position_of(name) != LayerNameIndex::npos) {
    throw std::invalid_argument("Cannot have multiple layers with the same name: " + name + ".");
  }
  // Building it again would reset the layer, and the weights of the model
  // it belongs to with it.
  if (static_cast<const LayerImpl&>(*layer).in_model() || is_linked(layer)) {
    throw std::invalid_argument("The layer '" + name + "' already belongs to a model.");
  }
}

void ModelImpl::name_layer(Layer* layer) const {
  if (!layer->get_name().empty()) {
    return;
  }
  layer->set_name(names_.free_name(layers_, layer->get_default_name(), layers_.size() + 1));
}

void ModelImpl::link_and_build(const std::shared_ptr<Layer>& layer,
                               const std::vector<std::shared_ptr<Layer>>& inbounds) {
  for (const auto& inbound : inbounds) {
    if (!inbound || !holds(*inbound)) {
      throw std::invalid_argument(
          text::format("Only layers already belonging to model can be used as inbound layers. Layer '{}' not found.",
                       inbound ? inbound->get_name() : std::string()));
    }
  }
  // A refused build leaves the layer as it was: a layer added again keeps
  // what it learned until a build is accepted.
  LayerImpl::BuildAttempt attempt(&static_cast<LayerImpl&>(*layer));
  try {
    for (const auto& inbound : inbounds) {
      static_cast<LayerImpl&>(*inbound).add_outbound(layer);
    }
    layer->build(inbounds);
    try {
      layer->output_dimensions();
    } catch (const std::runtime_error&) {
      throw std::runtime_error("Layer has an invalid output dimension of 0 and cannot be added to the model.");
    }
  } catch (...) {
    // A refused layer leaves no link behind on the model's layers.
    for (const auto& inbound : inbounds) {
      static_cast<LayerImpl&>(*inbound).remove_outbound(layer);
    }
    throw;
  }
  attempt.commit();
}

void ModelImpl::add(std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbounds) {
  refuse_while_mapping("add a layer to");
  check_new_layer(layer);
  name_layer(layer.get());
  if (inbounds.empty() && !layers_.empty()) {
    inbounds.push_back(layers_.back());
  }
  link_and_build(layer, inbounds);
  auto& impl = static_cast<LayerImpl&>(*layer);
  impl.set_in_model(true);
  impl.variables_impl().set_gate(gate_);
  impl.set_rename_hook([this] { names_.invalidate(); });
  if (first_versioned_ == LayerNameIndex::npos && layer->ip_version() != IpVersion::none) {
    first_versioned_ = layers_.size();
  }
  layers_.push_back(std::move(layer));
  names_.appended(layers_);
  learning_.reset();
  modified_ = true;
}

void ModelImpl::pop_layer() {
  refuse_while_mapping("remove a layer from");
  if (layers_.empty()) {
    return;
  }
  const std::shared_ptr<Layer> removed = layers_.back();
  layers_.pop_back();
  names_.removed_last(layers_, *removed);
  if (first_versioned_ == layers_.size()) {
    first_versioned_ = LayerNameIndex::npos;
  }
  static_cast<LayerImpl&>(*removed).set_in_model(false);
  static_cast<LayerImpl&>(*removed).variables_impl().set_gate(nullptr);
  static_cast<LayerImpl&>(*removed).set_rename_hook({});
  for (const auto& inbound : removed->inbound_layers()) {
    static_cast<LayerImpl&>(*inbound).remove_outbound(removed);
  }
  // The learning parameters belong to the compiled last layer: they go with
  // it, or the model would hold learning its last layer cannot do.
  learning_.reset();
  modified_ = true;
}

std::vector<uint8_t> ModelImpl::to_buffer() {
  return serialization::serialize_model(*this);
}

std::shared_ptr<Layer> ModelImpl::get_layer(size_t index) { return layer_at<std::shared_ptr<Layer>>(layers_, index); }

std::shared_ptr<const Layer> ModelImpl::get_layer(size_t index) const {
  return layer_at<std::shared_ptr<const Layer>>(layers_, index);
}

std::shared_ptr<Layer> ModelImpl::get_layer(const std::string& name) {
  return layer_named<std::shared_ptr<Layer>>(layers_, position_of(name), name);
}

std::shared_ptr<const Layer> ModelImpl::get_layer(const std::string& name) const {
  return layer_named<std::shared_ptr<const Layer>>(layers_, position_of(name), name);
}

Shape ModelImpl::input_shape() const {
  if (layers_.empty()) {
    throw std::invalid_argument("Can't get input dimensions on empty model.");
  }
  return layers_.front()->input_dimensions().front();
}

Shape ModelImpl::output_shape() const {
  if (layers_.empty()) {
    throw std::invalid_argument("Can't get output dimensions on empty model.");
  }
  return layers_.back()->output_dimensions();
}

bool ModelImpl::input_signed() const {
  const std::shared_ptr<const Layer> first = get_layer(size_t{0});
  switch (first->params()->layer_type()) {
    case LayerType::Quantizer: return first->output_signed();
    // Any non-zero value means signed, as for the InputData layer itself.
    case LayerType::InputData: return first->params()->get("input_signed") != 0;
    default: return false;
  }
}

uint64_t ModelImpl::get_macs() const {
  uint64_t macs = 0;
  for (const auto& layer : layers_) {
    macs += layer->get_macs();
  }
  return macs;
}

IpVersion ModelImpl::get_ip_version() const {
  return first_versioned_ == LayerNameIndex::npos ? IpVersion::none : layers_[first_versioned_]->ip_version();
}

bool ModelImpl::is_ip_compatible(IpVersion version) const {
  const IpVersion own = get_ip_version();
  return own == IpVersion::none || version == IpVersion::none || version == own;
}

std::shared_ptr<Device> ModelImpl::device() { return constraints_ ? constraints_->device() : nullptr; }

}  // namespace lumeq
