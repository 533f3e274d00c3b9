// The older typed layout of layer parameters, converted to dictionaries.
#include <stdexcept>

#include "model/buffer_format.h"

namespace lumeq {
namespace serialization {
namespace {

// Uses emplace, so a key already in `entries` keeps its first value; the converters below rely on
// this to add their keys only when absent.
void add(IntEntries* entries, const char* key, int value) { entries->emplace(key, value); }

// An enumerated parameter: values 0 to `last` are accepted.
int checked(int value, int last, const char* what) {
  // Accepts only 0 to `last`; with `last` 2, the values 0, 1 and 2 pass, while -1 or 3 throw
  // naming `what`.
  if (value < 0 || value > last) {
    throw std::invalid_argument(std::string("Cannot deserialize ") + what + ": invalid value.");
  }
  return value;
}

// The keys shared by the older convolution tables, in their reading order:
// activations, kernel, pooling, stride.
void read_convolution(const fb::ConvolutionalParams& table, const fb::DataProcessingParams& processing,
                      IntEntries* entries) {
  // None of these tables shares a key with another, so the order only decides which missing
  // required table is named in the error first.
  read_activations_params(processing.activations(), entries);
  read_kernel_params(table.kernel(), entries);
  read_pooling_params(table.pooling(), entries);
  read_stride_params(table.stride(), entries);
}

// Input, kernel, pooling and activations tables are required and throw naming the field when
// absent; an absent stride table gives 1 and 1.
std::unique_ptr<LayerParams> input_convolutional(const fb::InputConvolutionalParams& table) {
  IntEntries entries;
  read_input_params(table.input(), &entries);
  read_kernel_params(table.kernel(), &entries);
  read_stride_params(table.stride(), &entries);
  read_pooling_params(table.pooling(), &entries);
  read_activations_params(table.activations(), &entries);
  // These four keys are not written by any of the table readers called above, so each takes the
  // value stored here.
  add(&entries, "filters", static_cast<int>(table.filters()));
  add(&entries, "weights_bits", table.weights_bits());
  add(&entries, "input_channels", table.input_channels());
  add(&entries, "padding_value", table.padding_value());
  return LayerParams::create(LayerType::InputConvolutional, entries);
}

// The table's processing part is required; its learning table is not read here, but by
// older_learning_params.
std::unique_ptr<LayerParams> fully_connected(const fb::FullyConnectedParams& table) {
  const auto& processing = required(table.processing(), "processing");
  IntEntries entries;
  // The stored unit count becomes the "units" key; convolutional layers store the same field as
  // "filters".
  add(&entries, "units", static_cast<int>(processing.units()));
  add(&entries, "weights_bits", processing.weights_bits());
  read_activations_params(processing.activations(), &entries);
  return LayerParams::create(LayerType::FullyConnected, entries);
}

std::unique_ptr<LayerParams> convolutional(const fb::ConvolutionalParams& table) {
  const auto& processing = required(table.processing(), "processing");
  IntEntries entries;
  // For a convolutional layer, the processing units give the filter count.
  add(&entries, "filters", static_cast<int>(processing.units()));
  add(&entries, "weights_bits", processing.weights_bits());
  read_convolution(table, processing, &entries);
  return LayerParams::create(LayerType::Convolutional, entries);
}

// Both the convolution table and its processing part are required before any entry is read.
std::unique_ptr<LayerParams> separable_convolutional(const fb::SeparableConvolutionalParams& table) {
  const auto& convolution = required(table.convolution(), "convolution");
  const auto& processing = required(convolution.processing(), "processing");
  IntEntries entries;
  // The filter count comes from the separable table itself, not from the processing units, while
  // the weight bits still come from the nested processing part.
  add(&entries, "filters", static_cast<int>(table.filters()));
  add(&entries, "weights_bits", processing.weights_bits());
  read_convolution(convolution, processing, &entries);
  return LayerParams::create(LayerType::SeparableConvolutional, entries);
}

}  // namespace

void read_input_params(const fb::InputLayerParams* table, IntEntries* entries) {
  const auto& input = required(table, "input");
  add(entries, "input_width", static_cast<int>(input.input_width()));
  add(entries, "input_height", static_cast<int>(input.input_height()));
}

void read_kernel_params(const fb::ConvolutionKernelParams* table, IntEntries* entries) {
  const auto& kernel = required(table, "kernel");
  add(entries, "kernel_width", kernel.kernel_width());
  add(entries, "kernel_height", kernel.kernel_height());
  // Padding accepts only 0 or 1.
  add(entries, "padding", checked(kernel.padding(), 1, "padding"));
}

void read_stride_params(const fb::StrideParams* table, IntEntries* entries) {
  // Without a table both strides are 1; with one, its stored values are used as they are.
  add(entries, "stride_x", table ? table->stride_x() : 1);
  add(entries, "stride_y", table ? table->stride_y() : 1);
}

void read_pooling_params(const fb::PoolingParams* table, IntEntries* entries) {
  const auto& pooling = required(table, "pooling");
  add(entries, "pooling_width", pooling.pooling_width());
  add(entries, "pooling_height", pooling.pooling_height());
  // The pooling type accepts 0 to 2.
  add(entries, "pool_type", checked(pooling.pool_type(), 2, "pooling type"));
  add(entries, "pooling_stride_x", pooling.pooling_stride_x());
  add(entries, "pooling_stride_y", pooling.pooling_stride_y());
}

void read_activations_params(const fb::ActivationsParams* table, IntEntries* entries) {
  const auto& activations = required(table, "activations");
  // The activation accepts 0 to 2; act_bits is not range-checked.
  add(entries, "activation", checked(activations.activation(), 2, "activation type"));
  add(entries, "act_bits", activations.act_bits());
}

std::unique_ptr<LayerParams> deserialize_input_data(const fb::InputDataParams* table) {
  // A null table is refused as the missing field 'typed_params'.
  const auto& input_data = required(table, "typed_params");
  IntEntries entries;
  read_input_params(input_data.input(), &entries);
  add(&entries, "input_channels", static_cast<int>(input_data.input_channels()));
  // A stored 0 reads as 4 bits: 0 gives 4, while 8 gives 8.
  add(&entries, "input_bits", input_data.input_bits() ? input_data.input_bits() : 4);
  // The older table has no sign field, so input is always read as unsigned.
  add(&entries, "input_signed", 0);
  return LayerParams::create(LayerType::InputData, entries);
}

std::unique_ptr<LayerParams> deserialize_typed_params(const fb::LayerParams& params) {
  // Selects the converter by the union's tag; any other tag, including none, is refused as an
  // unknown layer type.
  switch (params.typed_params_type()) {
    case fb::TypedParams_InputDataParams:
      return deserialize_input_data(params.typed_params_as_InputDataParams());
    case fb::TypedParams_InputConvolutionalParams:
      return input_convolutional(*params.typed_params_as_InputConvolutionalParams());
    case fb::TypedParams_FullyConnectedParams:
      return fully_connected(*params.typed_params_as_FullyConnectedParams());
    case fb::TypedParams_ConvolutionalParams:
      return convolutional(*params.typed_params_as_ConvolutionalParams());
    case fb::TypedParams_SeparableConvolutionalParams:
      return separable_convolutional(*params.typed_params_as_SeparableConvolutionalParams());
    default: throw std::invalid_argument("Cannot deserialize layer: Unknown layer type.");
  }
}

std::shared_ptr<LearningParams> read_learning_params(const fb::LearningParams* table) {
  // Only learning type 1 selects the unsupervised rule; a null table or any other type gives null,
  // so no learning parameters come from this table.
  if (!table || table->learning_type() != 1) {
    return nullptr;
  }
  // All six stored values go into the parameter map under these keys, whatever their magnitude.
  return LearningParams::create(LearningType::LumeqUnsupervised,
                                {{"num_weights", table->num_weights()},
                                 {"num_classes", table->num_classes()},
                                 {"initial_plasticity", table->initial_plasticity()},
                                 {"learning_competition", table->learning_competition()},
                                 {"min_plasticity", table->min_plasticity()},
                                 {"plasticity_decay", table->plasticity_decay()}});
}

std::shared_ptr<LearningParams> deserialize_learning_params(const fb::LearningParams* table) {
  // Forwards unchanged, so it gives null in the same cases.
  return read_learning_params(table);
}

}  // namespace serialization
}  // namespace lumeq
