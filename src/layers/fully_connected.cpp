#include "layers/fully_connected.h"

#include <stdexcept>

#include "layers/layer_checks.h"
#include "model/learning_setup.h"

namespace lumeq {
namespace {

constexpr uint8_t kMaxInputBits = 4;

}  // namespace

FullyConnected::FullyConnected(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::FullyConnected, std::move(params), name) {
  // Negative counts would turn into huge shapes.
  layer_checks::positive(*this->params(), "units", "Parameter num_neurons cannot be 0.");
  const int act_bits = param("act_bits");
  if (act_bits != 1 && act_bits != 2 && act_bits != 4) {
    throw std::invalid_argument("act_bits must be 1, 2 or 4. Receives act_bits=" + std::to_string(act_bits) + ".");
  }
  const int weights_bits = param("weights_bits");
  if (weights_bits != 1 && weights_bits != 2 && weights_bits != 4 && weights_bits != 8) {
    throw std::invalid_argument("The weight bitwidth must be 1, 2, 4 or 8. Receives weights_bits=" +
                                std::to_string(weights_bits) + ".");
  }
  params_impl().validate_keys({"units", "weights_bits", "activation", "act_bits"});
}

const LearningParams* FullyConnected::learning() const {
  // The model owns the parameters; a released model leaves nothing behind.
  const auto learning = learning_.lock();
  return learning.get();
}

void FullyConnected::init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  if (input_bits() > kMaxInputBits) {
    throw std::runtime_error("FullyConnected cannot be added if previous layer's output requires more than " +
                             std::to_string(kMaxInputBits) + " bits.");
  }
  if (inbounds[0]->output_signed()) {
    throw std::invalid_argument("FullyConnected inbound layer must output unsigned inputs.");
  }
}

void FullyConnected::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  init_input_dims_bits(inbounds);
  const auto units = static_cast<unsigned>(param("units"));
  add_activation_variables(units);
  const auto inputs = static_cast<uint32_t>(input_dimensions().front().num_elements());
  const TensorType type = layer_checks::v1_weights_type(param("weights_bits"));
  std::shared_ptr<Dense> weights = add_variable("weights", type, Shape{units, inputs, 1, 1}, Dense::Layout::ColMajor);
  set_output_dimensions(Shape{1, 1, units});
  // The weights are made again, zero-filled: a learning set-up kept would
  // end the next compile with no connection to learn from. Forgotten only
  // once every tensor exists, so that a refused build keeps it.
  forget_learning_set_up(this);
  weights_ = std::move(weights);
}

}  // namespace lumeq
