#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapping/hw_basic_type.h"
#include "mapping/hw_component.h"
#include "mapping/hw_version.h"
#include "model/layer_enums.h"
#include "model/layer_params.h"
#include "model/shape.h"
#include "model/variables.h"

namespace lumeq {

// A network layer as the model, the mapping, the engines and the Python
// module see it. Every layer is a LayerImpl made by Layer::create.
class Layer {
 public:
  // What a layer was mapped on; the hardware mapping derives it.
  class Mapping {
   public:
    virtual ~Mapping() = default;
    // The components that run the layer (skip-DMA components excluded),
    // shared with the mappings of its neighbours.
    std::shared_ptr<std::vector<hw::Component>> components = std::make_shared<std::vector<hw::Component>>();
  };

  virtual ~Layer() = default;

  virtual std::string get_name() const = 0;
  virtual void set_name(const std::string& name) = 0;
  virtual std::string get_default_name() const = 0;
  // One shape per inbound layer; throws when none is set yet.
  virtual std::vector<Shape> input_dimensions() const = 0;
  virtual Shape output_dimensions() const = 0;
  virtual uint8_t input_bits() const = 0;
  virtual uint8_t output_bits() const = 0;
  virtual bool output_signed() const = 0;
  virtual IpVersion ip_version() const = 0;
  virtual bool is_mappable_on(hw::BasicType type) const = 0;
  virtual bool is_splittable() const = 0;
  virtual bool is_depthwise() const = 0;
  virtual bool is_input_layer() const = 0;
  // Borrowed, never null.
  virtual const LayerParams* params() const = 0;
  // Borrowed, null unless the layer was compiled for learning.
  virtual const LearningParams* learning() const = 0;
  virtual bool can_learn() const = 0;
  virtual Variables& variables() = 0;
  virtual const Variables& variables() const = 0;
  virtual bool has_activation() const = 0;
  virtual bool has_activation(ActivationType type) const = 0;
  virtual bool has_pooling() const = 0;
  virtual bool has_pooling(PoolType type) const = 0;
  virtual std::vector<std::shared_ptr<const Layer>> inbound_layers() const = 0;
  virtual std::vector<std::shared_ptr<Layer>> inbound_layers() = 0;
  virtual std::vector<std::shared_ptr<const Layer>> outbound_layers() const = 0;
  virtual std::vector<std::shared_ptr<Layer>> outbound_layers() = 0;
  virtual std::shared_ptr<const Mapping> mapping() const = 0;
  virtual std::shared_ptr<Mapping> mapping() = 0;
  // Multiply-accumulate operations of one inference.
  virtual uint64_t get_macs() const = 0;
  // Links the layer to its inbound layers and derives its shapes and variables.
  virtual void build(const std::vector<std::shared_ptr<Layer>>& inbounds) = 0;

  // A new unbuilt, unlinked layer of the class selected by the parameters'
  // type, holding a copy of them. Throws std::invalid_argument "Invalid
  // layer type." for a type that names no class.
  static std::shared_ptr<Layer> create(const LayerParams* params, const std::string& name);
};

}  // namespace lumeq
