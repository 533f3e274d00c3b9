#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/dense.h"
#include "model/layer.h"
#include "model/variables.h"

namespace lumeq {

// The common implementation of every layer class: name, parameters,
// variables, shapes, links, mapping and MAC count, the common build step and
// the bit-width and feature rules derived from the parameters.
class LayerImpl : public Layer {
 public:
  LayerImpl(std::unique_ptr<LayerParams> params, const std::string& name);
  LayerImpl(const LayerImpl&) = delete;
  LayerImpl& operator=(const LayerImpl&) = delete;
  ~LayerImpl() override;

  std::string get_name() const override { return name_; }
  void set_name(const std::string& name) override;
  // The name without a copy, for lookups over many layers.
  const std::string& name() const { return name_; }
  std::string get_default_name() const override { return "Layer"; }
  std::vector<Shape> input_dimensions() const override;
  Shape output_dimensions() const override;
  uint8_t input_bits() const override;
  uint8_t output_bits() const override;
  bool output_signed() const override;
  bool is_depthwise() const override;
  const LayerParams* params() const override { return params_.get(); }
  const LearningParams* learning() const override { return nullptr; }
  bool can_learn() const override { return false; }
  Variables& variables() override { return variables_; }
  const Variables& variables() const override { return variables_; }
  bool has_activation() const override;
  bool has_activation(ActivationType type) const override;
  bool has_pooling() const override;
  bool has_pooling(PoolType type) const override;
  std::vector<std::shared_ptr<const Layer>> inbound_layers() const override;
  std::vector<std::shared_ptr<Layer>> inbound_layers() override { return inbounds_; }
  std::vector<std::shared_ptr<const Layer>> outbound_layers() const override;
  std::vector<std::shared_ptr<Layer>> outbound_layers() override;
  std::shared_ptr<const Mapping> mapping() const override { return mapping_; }
  std::shared_ptr<Mapping> mapping() override { return mapping_; }
  uint64_t get_macs() const override { return macs_; }
  // The common build step: links the inbound layers, takes their output
  // shapes as input shapes (non-input layers) and checks them.
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

  // A build that the layer takes whole or not at all. While it lives, the
  // variables the build declares or drops wait aside (VariablesImpl::Staging)
  // and what the build sets on the layer itself (links, shapes, MAC count)
  // is kept; unless committed, its end puts all of it back, so that a
  // refused add leaves the layer, and what it learned, as it was and free
  // to be added again. What a layer class keeps of its own is its business.
  class BuildAttempt {
   public:
    explicit BuildAttempt(LayerImpl* layer);
    ~BuildAttempt();
    BuildAttempt(const BuildAttempt&) = delete;
    BuildAttempt& operator=(const BuildAttempt&) = delete;
    void commit() noexcept;

   private:
    LayerImpl* layer_;
    VariablesImpl::Staging staging_;
    bool committed_ = false;
    std::vector<Shape> input_dims_;
    Shape output_dims_;
    std::vector<std::shared_ptr<Layer>> inbounds_;
    std::vector<std::weak_ptr<Layer>> outbounds_;
    int inbound_bits_;
    uint64_t macs_;
  };

  // The most inbound layers the layer's build accepts: a reader can stop
  // reading a longer list, which the build refuses whatever it holds.
  virtual size_t max_inbounds() const { return static_cast<size_t>(-1); }

  // Links fed by this layer. Outbound links do not own their layers, so
  // that linked layers do not keep each other alive; layers that are gone
  // are skipped by outbound_layers().
  void add_outbound(const std::shared_ptr<Layer>& layer);
  // Removes every link to `layer`, keeping the order of the others.
  void remove_outbound(const std::shared_ptr<Layer>& layer);

  // True when the layer changed since the model last mapped it.
  bool is_modified() const { return modified_; }
  void set_modified(bool modified) { modified_ = modified; }
  void set_mapping(std::shared_ptr<Mapping> mapping) { mapping_ = std::move(mapping); }
  // True while a model holds the layer in its list; set and cleared by the
  // model, which also gives its variables the gate they pass (see
  // variables_impl). Links alone cannot tell, since a model's only layer
  // has none.
  bool in_model() const { return in_model_; }
  void set_in_model(bool in_model) { in_model_ = in_model; }
  // Run after the layer was renamed, when set: the model that lists the
  // layer finds its layers by name.
  void set_rename_hook(std::function<void()> hook) { rename_hook_ = std::move(hook); }
  // Mutable access to the variables (add_variable, writable tensors).
  VariablesImpl& variables_impl() { return variables_; }

  // Run after a variable was set: marks the layer modified. The value checks
  // ("weights", "weights_pw", "act_step") run before the values are stored.
  void on_variables_change(const std::string& name, std::shared_ptr<Dense> value);

 protected:
  // Variable sets shared by the layer classes (uint8/int8 vectors of n).
  void add_shift_var(unsigned n, std::string name);
  void add_bias_variables(unsigned n, std::string name);
  void add_scale_out_variables(unsigned n, std::string prefix);
  void add_activation_variables(unsigned n);
  std::shared_ptr<Dense> add_variable(const std::string& name, TensorType type, const Shape& shape,
                                      Dense::Layout layout = Dense::Layout::RowMajor);

  // The parameters as the library's own dictionary, for the constructors
  // that insert defaults or drop keys; std::bad_cast for another kind.
  LayerParamsImpl& params_impl();
  int param(const std::string& key) const { return params_->get(key); }
  LayerType layer_type() const { return params_->layer_type(); }

  void set_input_dimensions(std::vector<Shape> dims) { input_dims_ = std::move(dims); }
  void set_output_dimensions(const Shape& dims) { output_dims_ = dims; }
  void set_macs(uint64_t macs) { macs_ = macs; }

  // Throws name + " must have exactly <n> inbound layer(s)" unless there
  // are exactly `count` inbound layers.
  void check_inbound_count(const std::vector<std::shared_ptr<Layer>>& inbounds, size_t count) const;
  // The first input shape; throws when it has fewer than `rank` dimensions.
  Shape input_shape(size_t rank) const;
  // "The layer <name> is not built."
  [[noreturn]] void throw_not_built() const;

 private:
  void check_variable_value(const std::string& name, const Dense& value);
  // Forgets the input bits remembered by the layers fed by this one, and by
  // the layers they feed in turn.
  void forget_inbound_bits();

  VariablesImpl variables_;
  std::string name_;
  std::vector<Shape> input_dims_;
  Shape output_dims_;
  std::unique_ptr<LayerParams> params_;
  bool modified_ = true;
  bool in_model_ = false;
  std::function<void()> rename_hook_;
  std::shared_ptr<Mapping> mapping_;
  std::vector<std::shared_ptr<Layer>> inbounds_;
  std::vector<std::weak_ptr<Layer>> outbounds_;
  // The largest output bits of the inbound layers once asked, -1 before.
  mutable std::atomic<int> inbound_bits_{-1};
  uint64_t macs_ = 0;
};

// Throws std::invalid_argument when a weight lies outside the range of the
// tensor's type (int8, int4, int2 or bit; int4 goes down to -7 on v1).
void check_weights_range(const Dense& weights, IpVersion ip);

// Integer thresholds floor(step * 16) of float32 activation steps, as a new
// int32 RowMajor tensor; values beyond the int32 range are clamped and NaN
// gives 0.
std::shared_ptr<Dense> get_threshold_t16_from_act_steps(const Dense& act_steps);

}  // namespace lumeq
