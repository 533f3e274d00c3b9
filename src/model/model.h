// A neural network model: layers linked into a graph, the learning
// parameters of its last layer once compiled, and its mapping onto a backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapping/hw_version.h"
#include "model/dense.h"
#include "model/layer.h"
#include "model/layer_params.h"
#include "model/shape.h"

namespace lumeq {

class Device;
class MapConstraints;
class Sequence;

// A model is used from one thread at a time: nothing here, in its layers or
// in their variables locks, except the mapping made by the first inference
// of a fresh or changed model, which two inferences started together share.
// Any other calls on one model from several threads at once (map, add,
// compile, fit, or a Variables::set during a predict) must be serialised by
// the caller. Within one call the samples of a batch run on the library's
// thread pool, each taken by whichever pool thread asks next; the results
// are those of one thread, and the error reported is that of the lowest
// failing sample.
class Model {
 public:
  virtual ~Model() = default;

  // Appends `layer` (made by Layer::create) fed by `inbounds` (by default the
  // model's last layer), names it when it has no name, links and builds it.
  // A refused layer leaves the model and its other layers unchanged.
  virtual void add(std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbounds = {}) = 0;
  // Removes the last layer and unlinks it; nothing happens on an empty model.
  virtual void pop_layer() = 0;
  // The model buffer.
  virtual std::vector<uint8_t> to_buffer() = 0;
  // Prepares the last layer (a FullyConnected layer with binary weights and
  // inputs) for learning with a copy of `params`.
  virtual void compile(const LearningParams& params) = 0;
  // Runs the samples of `inputs` (first dimension) and learns from `labels`
  // (none, one for all, or one per sample) on the last layer.
  virtual std::shared_ptr<Dense> fit(std::shared_ptr<const Dense> inputs, const std::vector<int>& labels,
                                     uint32_t batch_size = 0) = 0;
  // The outputs of the last layer as computed; batch_size 0: one batch.
  virtual std::shared_ptr<Dense> forward(std::shared_ptr<const Dense> inputs, uint32_t batch_size = 0) = 0;
  // The outputs as real values (float32).
  virtual std::shared_ptr<Dense> predict(std::shared_ptr<const Dense> inputs, uint32_t batch_size = 0) = 0;
  // Maps on `device` (hardware and software, or hardware only), or in
  // software without a device.
  virtual void map(std::shared_ptr<Device> device, bool hw_only = false,
                   std::shared_ptr<MapConstraints> constraints = nullptr) = 0;
  virtual std::shared_ptr<Layer> get_layer(size_t index) = 0;
  virtual std::shared_ptr<Layer> get_layer(const std::string& name) = 0;
  virtual std::shared_ptr<const Layer> get_layer(size_t index) const = 0;
  virtual std::shared_ptr<const Layer> get_layer(const std::string& name) const = 0;
  virtual const std::vector<std::shared_ptr<Layer>>& get_layers() const = 0;
  // Borrowed; null until compiled.
  virtual const LearningParams* learning() const = 0;
  virtual Shape input_shape() const = 0;
  virtual Shape output_shape() const = 0;
  virtual bool input_signed() const = 0;
  virtual size_t get_layer_count() const = 0;
  virtual uint64_t get_macs() const = 0;
  virtual IpVersion get_ip_version() const = 0;
  // The mapped sequences, mapping again first when the model changed.
  virtual const std::vector<std::shared_ptr<Sequence>>& sequences() = 0;
  // The device of the last mapping; null for a software mapping.
  virtual std::shared_ptr<Device> device() = 0;

  static std::unique_ptr<Model> create();
  // A model read from a model buffer; the caller keeps the bytes.
  static std::unique_ptr<Model> from_buffer(const char* data, size_t size);
};

// True when a layer of `layers` is named `name`.
bool layer_name_exists(const std::vector<std::shared_ptr<Layer>>& layers, const std::string& name);

// Refuses an empty list ("Cannot compile an empty model.") and a last layer
// that is not a FullyConnected ("The last layer of the model is not
// trainable.").
void check_last_layer_can_be_compiled(const std::vector<std::shared_ptr<Layer>>& layers);

// The samples through the sequences in order; labels go to the last one.
// Without sequences the inputs come back.
std::vector<std::shared_ptr<const Tensor>> forward_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                           const std::vector<int>* labels,
                                                           const std::vector<std::shared_ptr<Sequence>>& sequences);

// Copies `src` into slice `index` of the stacked tensor `dst` (its first
// dimension when RowMajor, its last when ColMajor). std::runtime_error
// "Cannot stack due to inconsistent dense." when types, layouts, index or
// shapes do not match.
void stack(Dense* dst, uint32_t index, const Dense& src);

// std::invalid_argument "Cannot perform that operation on an empty model."
std::shared_ptr<const Layer> get_model_last_layer(const Model& model);

// (outputs - threshold) / act_step per channel, with the last layer's
// variables, as a new float32 RowMajor tensor.
std::shared_ptr<Dense> get_rescaled_outputs(const Model& model, const Dense& outputs);

}  // namespace lumeq
