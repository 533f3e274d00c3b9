#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapping/backend_type.h"
#include "mapping/map_constraints.h"
#include "mapping/sequence.h"
#include "model/layer_name_index.h"
#include "model/mapping_gate.h"
#include "model/model.h"

namespace lumeq {

enum class SetUpBound;

class ModelImpl final : public Model {
 public:
  ModelImpl() = default;
  ModelImpl(const ModelImpl&) = delete;
  ModelImpl& operator=(const ModelImpl&) = delete;
  ~ModelImpl() override;

  // Structure.
  void add(std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbounds = {}) override;
  void pop_layer() override;
  std::vector<uint8_t> to_buffer() override;
  std::shared_ptr<Layer> get_layer(size_t index) override;
  std::shared_ptr<Layer> get_layer(const std::string& name) override;
  std::shared_ptr<const Layer> get_layer(size_t index) const override;
  std::shared_ptr<const Layer> get_layer(const std::string& name) const override;
  const std::vector<std::shared_ptr<Layer>>& get_layers() const override { return layers_; }
  const LearningParams* learning() const override { return learning_.get(); }
  Shape input_shape() const override;
  Shape output_shape() const override;
  bool input_signed() const override;
  size_t get_layer_count() const override { return layers_.size(); }
  uint64_t get_macs() const override;
  IpVersion get_ip_version() const override;
  std::shared_ptr<Device> device() override;
  bool is_ip_compatible(IpVersion version) const;
  // The position of the first layer named `name`, or LayerNameIndex::npos;
  // the name is neither copied nor compared with every layer's.
  size_t position_of(std::string_view name) const { return names_.find(layers_, name); }

  // Compiling and mapping.
  void compile(const LearningParams& params) override;
  // The free compile_keeping_set_up (SetUpBound::as_stored).
  void compile_keeping_set_up(const LearningParams& params);
  void map(std::shared_ptr<Device> device, bool hw_only = false,
           std::shared_ptr<MapConstraints> constraints = nullptr) override;
  const std::vector<std::shared_ptr<Sequence>>& sequences() override;
  void map_layers(const std::shared_ptr<MapConstraints>& constraints, BackendType type);
  void set_mapped(const std::shared_ptr<MapConstraints>& constraints, BackendType type,
                  std::vector<std::shared_ptr<Sequence>>* sequences);
  bool is_modified() const;
  void reset_modified_flag();
  bool needs_map_layers() const { return !mapped_ || is_modified(); }
  BackendType backend_type() const { return backend_type_; }

  // Running.
  std::shared_ptr<Dense> fit(std::shared_ptr<const Dense> inputs, const std::vector<int>& labels,
                             uint32_t batch_size = 0) override;
  std::shared_ptr<Dense> forward(std::shared_ptr<const Dense> inputs, uint32_t batch_size = 0) override;
  std::shared_ptr<Dense> predict(std::shared_ptr<const Dense> inputs, uint32_t batch_size = 0) override;
  std::shared_ptr<Dense> process(std::shared_ptr<const Dense> inputs, uint32_t batch_size,
                                 const std::vector<int>* labels);
  std::vector<std::shared_ptr<Dense>> prepare_inputs(const Dense& inputs) const;
  void check_inputs(const Dense& inputs) const;
  void check_input_type(bool first_is_quantizer, const Dense& inputs) const;

 private:
  // The refusals of add before anything changes (steps up to naming).
  void check_new_layer(const std::shared_ptr<Layer>& layer) const;
  void name_layer(Layer* layer) const;
  void link_and_build(const std::shared_ptr<Layer>& layer, const std::vector<std::shared_ptr<Layer>>& inbounds);
  void check_graph_ends() const;
  void compile_bounded(const LearningParams& params, SetUpBound bound);
  // True when `layer` is one of the model's layers (the object itself).
  bool holds(const Layer& layer) const;
  // Refuses `operation` from the thread that maps the model: a mapping hook
  // that changed the layers, their learning or the sequences would leave a
  // program for a model that no longer exists.
  void refuse_while_mapping(const char* operation) { gate_->refuse_change(operation); }
  // The sequences to run, mapped first when needed: a copy, which another
  // thread mapping the model again meanwhile leaves whole.
  std::vector<std::shared_ptr<Sequence>> sequences_to_run();
  static uint32_t effective_batch_size(const std::vector<std::shared_ptr<Sequence>>& sequences, uint32_t batch_size,
                                       size_t count);

  // Declared in the order they are released last to first.
  std::shared_ptr<MapConstraints> constraints_;
  BackendType backend_type_ = BackendType::Software;
  std::shared_ptr<LearningParams> learning_;
  std::vector<std::shared_ptr<Layer>> layers_;
  // Mutable: a lookup after a rename builds the index again.
  mutable LayerNameIndex names_;
  // The first layer with an IP version, LayerNameIndex::npos when none has.
  size_t first_versioned_ = LayerNameIndex::npos;
  std::vector<std::shared_ptr<Sequence>> sequences_;
  bool modified_ = true;
  bool mapped_ = false;
  // Held while the model maps (see there); shared with the layers, whose
  // variables it guards meanwhile, and with each set inside it.
  const std::shared_ptr<MappingGate> gate_ = std::make_shared<MappingGate>();
};

}  // namespace lumeq
