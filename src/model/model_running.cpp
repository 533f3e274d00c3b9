// Running a model: input checks, batches through the sequences, stacking and
// rescaling of the outputs.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mapping/graph_utils.h"
#include "mapping/text_format.h"
#include "model/model_impl.h"

namespace lumeq {
namespace {

// effective_batch_size looks for these types and, when one is found, runs samples one at a time.
bool is_temporal(LayerType type) {
  return type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv ||
         type == LayerType::StatefulRecurrent;
}

// Inclusive bounds, kept in 64 bits so that the widths input_range allows fit.
struct Range {
  int64_t min;
  int64_t max;
};

// The values a `bits`-wide input may take.
Range input_range(TensorType type, unsigned bits) {
  // The cap of 62 keeps 1 << bits and both signed bounds inside int64_t. Unsigned 4 bits gives (0,
  // 15) and signed 4 bits gives (-8, 7). A width of 0 admits only 0 in either case.
  bits = std::min(bits, 62u);
  if (type == TensorType::uint8) {
    return {0, (int64_t{1} << bits) - 1};
  }
  if (bits == 0) {
    return {0, 0};
  }
  return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
}

// Reads inputs.size() elements of type T from the start of the data, and stops at the first one
// outside the range. The caller picks T to match the tensor type.
template <typename T>
void check_values(const Dense& inputs, Range range) {
  const T* data = inputs.data<T>();
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    if (data[i] < range.min || data[i] > range.max) {
      throw std::runtime_error("Input values must be in the range (" + std::to_string(range.min) + ", " +
                               std::to_string(range.max) + "). Got " + std::to_string(+data[i]) + ".");
    }
  }
}

// The expected shape is per sample, so N stands for the sample count. For example, expected
// (28,28,1) with given (10,28,28) yields "Input shape must be (N,28,28,1) but got (10,28,28)."
std::string shape_error(const Shape& expected, const Shape& given) {
  std::string text = "Input shape must be (N";
  for (uint32_t d : expected) {
    text += "," + std::to_string(d);
  }
  text += ") but got (";
  for (size_t i = 0; i < given.size(); ++i) {
    text += (i ? "," : "") + std::to_string(given[i]);
  }
  return text + ").";
}

// The inputs with the samples outermost in memory. The checks read the
// samples on the first dimension, but a column-major tensor keeps them
// innermost and is split on its last dimension, so it is copied first.
std::shared_ptr<const Dense> row_major(std::shared_ptr<const Dense> inputs) {
  // A RowMajor tensor is returned as it is, without a copy.
  if (inputs->layout() == Dense::Layout::RowMajor) {
    return inputs;
  }
  const Shape dims = inputs->dimensions();
  std::shared_ptr<Dense> copy = Dense::shared_for_overwrite(inputs->type(), dims, Dense::Layout::RowMajor);
  const size_t width = bytes_per_element(inputs->type());
  const std::vector<uint32_t>& strides = inputs->strides();
  const char* from = inputs->buffer()->data();
  char* to = copy->buffer()->data();
  std::vector<uint32_t> index(dims.size(), 0);
  // The same odometer as in get_rescaled_outputs: i walks the copy in RowMajor order, while
  // offset, counted in elements, follows the source strides and is scaled by width into bytes.
  for (uint64_t i = 0; i < copy->size(); ++i) {
    uint64_t offset = 0;
    for (size_t d = 0; d < dims.size(); ++d) {
      offset += uint64_t{index[d]} * strides[d];
    }
    std::memcpy(to + i * width, from + offset * width, width);
    for (size_t d = dims.size(); d-- > 0;) {
      if (++index[d] < dims[d]) {
        break;
      }
      index[d] = 0;
    }
  }
  return copy;
}

// Builds a tensor of shape (count, first result's dims) in the first result's type and layout,
// then copies each result in as one slice. stack refuses any result whose type, layout or shape
// differs from the first.
std::shared_ptr<Dense> stack_results(const std::vector<std::shared_ptr<const Tensor>>& results) {
  std::vector<std::shared_ptr<const Dense>> dense;
  dense.reserve(results.size());
  for (const auto& result : results) {
    dense.push_back(Tensor::ensure_dense(result));
    if (!dense.back()) {
      throw std::runtime_error("A sequence gave no output for a sample.");
    }
  }
  if (dense.empty()) {
    throw std::runtime_error("A sequence gave no output for a sample.");
  }
  const Dense& first = *dense.front();
  std::vector<uint32_t> dims = {static_cast<uint32_t>(dense.size())};
  for (uint32_t d : first.dimensions()) {
    dims.push_back(d);
  }
  std::shared_ptr<Dense> stacked = Dense::create(first.type(), Shape(dims), first.layout());
  for (size_t i = 0; i < dense.size(); ++i) {
    // A column-major stack would be sliced on its last dimension, not on the sample dimension put
    // first here.
    if (dense[i]->layout() == Dense::Layout::ColMajor) {
      throw std::runtime_error("Cannot stack due to inconsistent dense.");
    }
    stack(stacked.get(), static_cast<uint32_t>(i), *dense[i]);
  }
  return stacked;
}

}  // namespace

// Refuses a model with no layers, or with only an InputData layer. It then checks type, shape and
// values, and splits the inputs into one tensor per sample.
std::vector<std::shared_ptr<Dense>> ModelImpl::prepare_inputs(const Dense& inputs) const {
  if (layers_.empty()) {
    throw std::runtime_error("An empty model cannot process inputs.");
  }
  if (layers_.size() == 1 && layers_.front()->params()->layer_type() == LayerType::InputData) {
    throw std::runtime_error("A model without any neural layers cannot process inputs.");
  }
  check_inputs(inputs);
  return Dense::split(inputs);
}

// When the first mappable layer is StatefulRecurrent, it accepts int8 up to 8 input bits and int16
// up to 16. Otherwise the model's input sign picks int8 or uint8. A leading Quantizer also admits
// float32, and the error lists the accepted types joined by "or".
void ModelImpl::check_input_type(bool first_is_quantizer, const Dense& inputs) const {
  std::vector<TensorType> accepted;
  const std::shared_ptr<Layer> mappable = first_mappable_layer(layers_);
  if (mappable && mappable->params()->layer_type() == LayerType::StatefulRecurrent) {
    const unsigned bits = mappable->input_bits();
    if (bits > 16) {
      throw std::invalid_argument("Unsupported input bits for StatefulRecurrent.");
    }
    accepted.push_back(bits <= 8 ? TensorType::int8 : TensorType::int16);
  } else {
    accepted.push_back(input_signed() ? TensorType::int8 : TensorType::uint8);
  }
  if (first_is_quantizer) {
    accepted.push_back(TensorType::float32);
  }
  if (std::find(accepted.begin(), accepted.end(), inputs.type()) == accepted.end()) {
    std::string names;
    for (TensorType type : accepted) {
      names += (names.empty() ? "" : " or ") + std::string(Tensor::type_name(type));
    }
    throw std::invalid_argument(
        text::format("Unsupported input type {}. Input type should be {}.", Tensor::type_name(inputs.type()), names));
  }
}

void ModelImpl::check_inputs(const Dense& inputs) const {
  const Layer& first = *layers_.front();
  const bool quantizer = first.params()->layer_type() == LayerType::Quantizer;
  check_input_type(quantizer, inputs);
  const Shape expected = input_shape();
  const Shape given = inputs.dimensions();
  // An empty batch is refused before the shape is compared.
  if (given[0] == 0) {
    throw std::invalid_argument("Number of inputs should be higher than 0.");
  }
  const Shape sample(std::vector<uint32_t>(given.begin() + 1, given.end()));
  bool accepted = false;
  // A 2-D input (N, features) passes only when an InputData layer feeds a FullyConnected one and
  // the feature count equals the last expected dimension; for example, expected (1,1,64) takes
  // (N,64). Inputs of any other rank must match the expected sample shape exactly.
  if (given.size() == 2) {
    accepted = first.params()->layer_type() == LayerType::InputData && layers_.size() > 1 &&
               layers_[1]->params()->layer_type() == LayerType::FullyConnected && given[1] == expected.back();
  } else {
    accepted = sample == expected;
  }
  if (!accepted) {
    throw std::invalid_argument(shape_error(expected, given));
  }
  // Behind a Quantizer the bounds come from its output bits. float32 values are not range-checked.
  const unsigned bits = quantizer ? first.output_bits() : first.input_bits();
  switch (inputs.type()) {
    case TensorType::float32: break;
    case TensorType::uint8: check_values<uint8_t>(inputs, input_range(TensorType::uint8, bits)); break;
    case TensorType::int8: check_values<int8_t>(inputs, input_range(TensorType::int8, bits)); break;
    case TensorType::int16: check_values<int16_t>(inputs, input_range(TensorType::int16, bits)); break;
    default: throw std::runtime_error("Unsupported input type.");
  }
}

// A temporal layer in the first pass of any sequence forces one sample per batch, so that state
// carries from sample to sample in order. Otherwise a batch_size of 0 means all samples at once;
// for example, 10 samples run as a single batch of 10.
uint32_t ModelImpl::effective_batch_size(const std::vector<std::shared_ptr<Sequence>>& sequences,
                                         uint32_t batch_size, size_t count) {
  for (const auto& sequence : sequences) {
    if (sequence->passes().empty()) {
      continue;
    }
    for (const auto& layer : sequence->passes().front()->layers) {
      if (is_temporal(layer->params()->layer_type())) {
        return 1;
      }
    }
  }
  return batch_size != 0 ? batch_size : static_cast<uint32_t>(count);
}

std::shared_ptr<Dense> ModelImpl::process(std::shared_ptr<const Dense> inputs, uint32_t batch_size,
                                          const std::vector<int>* labels) {
  if (!inputs) {
    throw std::invalid_argument("No inputs given.");
  }
  inputs = row_major(std::move(inputs));
  const std::vector<std::shared_ptr<Dense>> split = prepare_inputs(*inputs);
  const std::vector<std::shared_ptr<const Tensor>> samples(split.begin(), split.end());
  const size_t count = samples.size();
  if (labels) {
    check_last_layer_can_be_compiled(layers_);
    if (!learning_) {
      throw std::runtime_error("To fit a model, last layer should be compiled.");
    }
    // A single label is passed to every batch; otherwise there must be exactly one label per
    // sample.
    if (labels->size() > 1 && labels->size() != count) {
      throw std::invalid_argument("Number of input labels must match number of inputs: " + std::to_string(count) +
                                  ".");
    }
  }
  // If the model needs mapping, the mapping happens here, before any batch runs.
  const std::vector<std::shared_ptr<Sequence>> sequences = sequences_to_run();
  const size_t step = effective_batch_size(sequences, batch_size, count);
  std::vector<std::shared_ptr<const Tensor>> results;
  results.reserve(count);
  // The last batch takes whatever is left. For example, 10 samples with a step of 4 run as batches
  // of 4, 4 and 2.
  for (size_t start = 0; start < count; start += step) {
    const size_t n = std::min(step, count - start);
    const std::vector<std::shared_ptr<const Tensor>> batch(samples.begin() + start, samples.begin() + start + n);
    std::vector<int> batch_labels;
    if (labels) {
      // The labels are sliced to fit the batch; a single label is passed whole.
      batch_labels = labels->size() > 1 ? std::vector<int>(labels->begin() + start, labels->begin() + start + n)
                                        : *labels;
    }
    const auto outputs = lumeq::forward_samples(batch, labels ? &batch_labels : nullptr, sequences);
    results.insert(results.end(), outputs.begin(), outputs.end());
  }
  // results holds each batch's outputs in input order, so the stack is ordered like the inputs.
  return stack_results(results);
}

std::shared_ptr<Dense> ModelImpl::forward(std::shared_ptr<const Dense> inputs, uint32_t batch_size) {
  return process(std::move(inputs), batch_size, nullptr);
}

std::shared_ptr<Dense> ModelImpl::fit(std::shared_ptr<const Dense> inputs, const std::vector<int>& labels,
                                      uint32_t batch_size) {
  return process(std::move(inputs), batch_size, &labels);
}

// The last layer must have no activation. It must be either a Dequantizer, whose outputs are
// returned as forward gives them, or a layer that carries threshold and act_step, through which
// the outputs are rescaled.
std::shared_ptr<Dense> ModelImpl::predict(std::shared_ptr<const Dense> inputs, uint32_t batch_size) {
  const std::shared_ptr<const Layer> last = get_model_last_layer(*this);
  if (last->has_activation()) {
    throw std::runtime_error("Only models whose last layer has no activation can be evaluated.");
  }
  const bool dequantizer = last->params()->layer_type() == LayerType::Dequantizer;
  const Variables& vars = last->variables();
  if (!(vars.has("threshold") && vars.has("act_step")) && !dequantizer) {
    throw std::runtime_error("Expected a Dequantizer as last layer.");
  }
  std::shared_ptr<Dense> outputs = forward(std::move(inputs), batch_size);
  return dequantizer ? outputs : get_rescaled_outputs(*this, *outputs);
}

}  // namespace lumeq
