#include "model/layer_impl.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>

namespace lumeq {

LayerImpl::LayerImpl(std::unique_ptr<LayerParams> params, const std::string& name)
    : variables_([this](const std::string& n, std::shared_ptr<Dense> v) { on_variables_change(n, std::move(v)); },
                 [this](const std::string& n, const Dense& v) { check_variable_value(n, v); }),
      name_(name),
      params_(std::move(params)) {
  if (!params_) {
    throw std::invalid_argument("Invalid LayerParams object.");
  }
}

namespace {

// The inbound links that the outermost destructor on this thread releases
// one by one; null when no layer is being destroyed on it.
thread_local std::vector<std::shared_ptr<Layer>>* pending_inbounds = nullptr;

}  // namespace

// Each layer owns its inbound layers, so releasing the last owner of a chain
// would free the one before from inside this destructor, and so on down the
// chain: the stack would grow with the number of layers. Instead a layer
// destroyed while another is being destroyed on this thread hands its
// inbound links to that outer destructor, which releases them in a loop.
// Only the links of a layer whose last owner is gone are moved: no other
// thread can reach that layer any more.
LayerImpl::~LayerImpl() {
  if (pending_inbounds) {
    try {
      pending_inbounds->reserve(pending_inbounds->size() + inbounds_.size());
    } catch (const std::bad_alloc&) {
      return;  // released here, one level deeper
    }
    std::move(inbounds_.begin(), inbounds_.end(), std::back_inserter(*pending_inbounds));
    return;
  }
  std::vector<std::shared_ptr<Layer>> pending = std::move(inbounds_);
  pending_inbounds = &pending;
  while (!pending.empty()) {
    std::shared_ptr<Layer> layer = std::move(pending.back());
    pending.pop_back();
    layer.reset();
  }
  pending_inbounds = nullptr;
}

void LayerImpl::set_name(const std::string& name) {
  name_ = name;
  if (rename_hook_) {
    rename_hook_();
  }
}

std::vector<Shape> LayerImpl::input_dimensions() const {
  if (input_dims_.empty()) {
    throw std::runtime_error("Cannot get input size before it is set.");
  }
  return input_dims_;
}

Shape LayerImpl::output_dimensions() const {
  // Shapes never hold a zero dimension, so the count is never 0; computing
  // it still applies the element-count limit.
  output_dims_.num_elements();
  return output_dims_;
}

uint8_t LayerImpl::input_bits() const {
  if (!inbounds_.empty()) {
    // A layer without bits of its own outputs its input bits, so asking the
    // inbound layers again each time would walk every path back to the
    // input: twice per level for a layer fed twice by the one before.
    const int cached = inbound_bits_.load(std::memory_order_relaxed);
    if (cached >= 0) {
      return static_cast<uint8_t>(cached);
    }
    uint8_t bits = 0;
    for (const auto& inbound : inbounds_) {
      bits = std::max(bits, inbound->output_bits());
    }
    inbound_bits_.store(bits, std::memory_order_relaxed);
    return bits;
  }
  switch (layer_type()) {
    case LayerType::InputData: return static_cast<uint8_t>(param("input_bits"));
    case LayerType::InputConvolutional:
    case LayerType::InputConv2D: return 8;
    default: throw std::runtime_error("Layer must be built to get its input bits.");
  }
}

uint8_t LayerImpl::output_bits() const {
  if (layer_type() == LayerType::Dequantizer) {
    return 0;
  }
  if (params_->has("output_bits")) {
    return static_cast<uint8_t>(param("output_bits"));
  }
  if (params_->has("act_bits")) {
    return param("activation") == 0 ? 32 : static_cast<uint8_t>(param("act_bits"));
  }
  if (!inbounds_.empty()) {
    return input_bits();
  }
  const auto bits = static_cast<uint8_t>(param("input_bits"));
  if (bits == 0) {
    throw std::runtime_error("Layer must be built to get its outputs bits.");
  }
  return bits;
}

bool LayerImpl::output_signed() const { return LayerImpl::output_bits() > 4; }

bool LayerImpl::is_depthwise() const {
  return (params_->has("kernel_size") || params_->has("fifo_size")) && !params_->has("filters");
}

bool LayerImpl::has_activation() const { return params_->has("activation") && param("activation") != 0; }

bool LayerImpl::has_activation(ActivationType type) const {
  return params_->has("activation") && param("activation") == static_cast<int>(type);
}

bool LayerImpl::has_pooling() const { return params_->has("pool_type") && param("pool_type") != 0; }

bool LayerImpl::has_pooling(PoolType type) const {
  return params_->has("pool_type") && param("pool_type") == static_cast<int>(type);
}

std::vector<std::shared_ptr<const Layer>> LayerImpl::inbound_layers() const {
  return {inbounds_.begin(), inbounds_.end()};
}

std::vector<std::shared_ptr<Layer>> LayerImpl::outbound_layers() {
  std::vector<std::shared_ptr<Layer>> layers;
  layers.reserve(outbounds_.size());
  for (const auto& link : outbounds_) {
    if (auto layer = link.lock()) {
      layers.push_back(std::move(layer));
    }
  }
  return layers;
}

std::vector<std::shared_ptr<const Layer>> LayerImpl::outbound_layers() const {
  auto layers = const_cast<LayerImpl*>(this)->outbound_layers();
  return {layers.begin(), layers.end()};
}

void LayerImpl::add_outbound(const std::shared_ptr<Layer>& layer) { outbounds_.emplace_back(layer); }

void LayerImpl::remove_outbound(const std::shared_ptr<Layer>& layer) {
  outbounds_.erase(std::remove_if(outbounds_.begin(), outbounds_.end(),
                                  [&](const std::weak_ptr<Layer>& link) {
                                    // Identity of the shared object, also for a link whose
                                    // layer is already gone.
                                    return !link.owner_before(layer) && !layer.owner_before(link);
                                  }),
                   outbounds_.end());
}

void LayerImpl::forget_inbound_bits() {
  // A layer remembers its input bits only after asking its inbound layers,
  // and so only after they remembered theirs when they had to ask: the walk
  // stops where nothing was remembered.
  std::vector<LayerImpl*> pending = {this};
  while (!pending.empty()) {
    LayerImpl* layer = pending.back();
    pending.pop_back();
    for (const auto& link : layer->outbounds_) {
      const auto outbound = std::dynamic_pointer_cast<LayerImpl>(link.lock());
      if (outbound && outbound->inbound_bits_.exchange(-1, std::memory_order_relaxed) >= 0) {
        pending.push_back(outbound.get());
      }
    }
  }
}

void LayerImpl::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // The layers fed by this one may have taken bits that depend on the old
  // inbound layers.
  forget_inbound_bits();
  inbound_bits_.store(-1, std::memory_order_relaxed);
  inbounds_ = inbounds;
  outbounds_.clear();
  const bool behind_quantizer =
      inbounds.size() == 1 && inbounds[0]->params()->layer_type() == LayerType::Quantizer;
  if (is_input_layer()) {
    if (!inbounds.empty() && !behind_quantizer) {
      throw std::runtime_error("Input layers cannot have inbound layers other than a Quantizer.");
    }
  } else {
    if (inbounds.empty()) {
      throw std::invalid_argument("Only input layers or Quantizer can be added on an empty model.");
    }
    std::vector<Shape> dims;
    dims.reserve(inbounds.size());
    for (const auto& inbound : inbounds) {
      dims.push_back(inbound->output_dimensions());
    }
    input_dims_ = std::move(dims);
  }
  if (inbounds.empty()) {
    return;
  }
  const std::vector<Shape> dims = input_dimensions();
  for (size_t n = 0; n < inbounds.size(); ++n) {
    if (n >= dims.size() || dims[n] != inbounds[n]->output_dimensions()) {
      throw std::runtime_error("Input dimensions incompatible with previous layer.");
    }
  }
}

LayerImpl::BuildAttempt::BuildAttempt(LayerImpl* layer)
    : layer_(layer),
      staging_(&layer->variables_),
      input_dims_(layer->input_dims_),
      output_dims_(layer->output_dims_),
      inbounds_(layer->inbounds_),
      outbounds_(layer->outbounds_),
      inbound_bits_(layer->inbound_bits_.load(std::memory_order_relaxed)),
      macs_(layer->macs_) {}

LayerImpl::BuildAttempt::~BuildAttempt() {
  if (committed_) {
    return;
  }
  // Moves only: putting the layer back cannot fail. The staged variables
  // go with staging_.
  layer_->input_dims_ = std::move(input_dims_);
  layer_->output_dims_ = output_dims_;
  layer_->inbounds_ = std::move(inbounds_);
  layer_->outbounds_ = std::move(outbounds_);
  layer_->inbound_bits_.store(inbound_bits_, std::memory_order_relaxed);
  layer_->macs_ = macs_;
}

void LayerImpl::BuildAttempt::commit() noexcept {
  staging_.commit();
  committed_ = true;
}

LayerParamsImpl& LayerImpl::params_impl() { return dynamic_cast<LayerParamsImpl&>(*params_); }

void LayerImpl::check_inbound_count(const std::vector<std::shared_ptr<Layer>>& inbounds, size_t count) const {
  if (inbounds.size() != count) {
    throw std::invalid_argument(name_ + " must have exactly " + std::to_string(count) + " inbound " +
                                (count == 1 ? "layer" : "layers"));
  }
}

Shape LayerImpl::input_shape(size_t rank) const {
  const Shape shape = input_dimensions().front();
  if (shape.size() < rank) {
    throw std::invalid_argument(name_ + " expects an input of at least " + std::to_string(rank) +
                                " dimensions, received " + shape.to_string() + ".");
  }
  return shape;
}

void LayerImpl::throw_not_built() const { throw std::runtime_error("The layer " + name_ + " is not built."); }

}  // namespace lumeq
