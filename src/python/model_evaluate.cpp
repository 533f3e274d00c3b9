// Model.evaluate: the predicted class of each sample and the accuracy.
#include <limits>
#include <stdexcept>
#include <string>

#include "python/py_model.h"

namespace lumeq {
namespace python {
namespace {

// Each sample's elements, in storage order, form `classes` consecutive blocks
// of equal length (block k: class k); the class of the first strictly
// greatest element wins, -1 when none rises above `lowest`.
template <typename T>
std::vector<int32_t> classify(const Dense& outputs, uint32_t classes, T lowest) {
  // Dimension 0 counts the samples, and every sample takes the same number of elements, so sample
  // s starts at element s * per_sample.
  const uint32_t samples = outputs.dimensions()[0];
  const uint64_t per_sample = outputs.size() / samples;
  // Worked case: outputs (2, 1, 1, 10) with 5 classes give per_sample 10 and block 2, so elements
  // 0 and 1 belong to class 0 and element 7 to class 3 (7 / 2).
  const uint64_t block = per_sample / classes;
  const auto* data = reinterpret_cast<const T*>(outputs.buffer()->data());
  std::vector<int32_t> predicted(samples, -1);
  for (uint32_t s = 0; s < samples; ++s) {
    const T* sample = data + s * per_sample;
    T best = lowest;
    // With block 0 no element is read and the sample keeps -1; elements past block * classes, if
    // any, are never compared.
    for (uint64_t i = 0; block != 0 && i < block * classes; ++i) {
      // Strict comparison: on a tie the earlier element, hence the lower class, keeps the win, and
      // an element equal to lowest never wins.
      if (sample[i] > best) {
        best = sample[i];
        predicted[s] = static_cast<int32_t>(i / block);
      }
    }
  }
  return predicted;
}

void check_classes(const Dense& outputs, uint32_t classes) {
  // Zero classes would divide by zero in classify and one class leaves nothing to choose, so fewer
  // than two are refused.
  if (classes < 2) {
    throw std::invalid_argument("Cannot classify with " + std::to_string(classes) + "class(es).");
  }
  // Index 3 is the neuron dimension of the rank-4 outputs; predict_labels checks that rank before
  // calling this.
  const uint32_t neurons = outputs.dimensions()[3];
  if (neurons % classes != 0) {
    throw std::invalid_argument("The number of neurons [" + std::to_string(neurons) + "] is not a multiple of " +
                                " the number of classes [" + std::to_string(classes) + "].");
  }
}

// Outputs read as (samples, x, y, neurons).
constexpr size_t kClassifiedRank = 4;

}  // namespace

std::vector<int32_t> PyModel::predict_labels(const py::array& inputs, uint32_t num_classes, uint32_t batch_size) {
  // A last layer with an activation is run with forward and compared on its activation values;
  // otherwise predict gives the outputs. An empty model takes the predict path.
  const bool activation = model_->get_layer_count() > 0 && model_->get_layers().back()->has_activation();
  std::shared_ptr<Dense> outputs =
      run_inference(inputs, [this, activation, batch_size](std::shared_ptr<const Dense> tensor) {
        return activation ? model_->forward(std::move(tensor), batch_size)
                          : model_->predict(std::move(tensor), batch_size);
      });
  // Rank 4 is the sample dimension plus the three per-sample dimensions the message counts.
  if (outputs->dimensions().size() != kClassifiedRank) {
    throw std::invalid_argument("Cannot evaluate a model whose outputs do not have 3 dimensions.");
  }
  // Each case checks the class count against the neurons, then classifies with the smallest value
  // of its element type as the starting best.
  switch (outputs->type()) {
    case TensorType::int32:
      check_classes(*outputs, num_classes);
      return classify<int32_t>(*outputs, num_classes, std::numeric_limits<int32_t>::min());
    case TensorType::float32:
      check_classes(*outputs, num_classes);
      return classify<float>(*outputs, num_classes, std::numeric_limits<float>::lowest());
    // These unsigned types are stored one value per byte and all read as uint8_t; starting from 0,
    // a sample whose elements are all 0 stays at -1.
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:  // one 0 or 1 per byte
      check_classes(*outputs, num_classes);
      return classify<uint8_t>(*outputs, num_classes, 0);
    case TensorType::int8:
      check_classes(*outputs, num_classes);
      return classify<int8_t>(*outputs, num_classes, std::numeric_limits<int8_t>::min());
    // Any other element type is refused, naming the type.
    default:
      throw std::runtime_error(std::string("cannot evaluate on a Tensor of type ") +
                               Tensor::type_name(outputs->type()));
  }
}

double PyModel::evaluate(const py::array& inputs, const py::array& labels, uint32_t num_classes,
                         uint32_t batch_size) {
  if (labels.ndim() != 1) {
    throw std::invalid_argument("Labels must be 1-D.");
  }
  if (inputs.ndim() < 1 || labels.shape(0) != inputs.shape(0)) {
    throw std::invalid_argument("Inputs and labels must have the same size.");
  }
  if (!labels.dtype().equal(py::dtype("int32"))) {
    throw std::invalid_argument("Labels must be int32.");
  }
  // A zero class count is replaced by dimension 2 of the model's output shape, which gives one
  // class per neuron when that shape is (x, y, neurons).
  if (num_classes == 0) {
    const Shape output = model_->output_shape();
    if (output.size() < 3) {
      throw std::invalid_argument("Cannot evaluate a model whose outputs do not have 3 dimensions.");
    }
    num_classes = output[2];
  }
  // Checked before any inference runs, so the quotient at the end never divides by zero.
  if (labels.size() == 0) {
    throw std::invalid_argument("Cannot evaluate without samples.");
  }
  const std::vector<int32_t> predicted = predict_labels(inputs, num_classes, batch_size);
  // The dtype was checked above; this view gives contiguous int32 data for the loop.
  const py::array_t<int32_t, py::array::c_style | py::array::forcecast> expected(labels);
  const int32_t* expected_data = expected.data();
  uint64_t right = 0;
  // Bounded by both lengths: if fewer predictions come back, the remaining samples count as wrong
  // while the divisor stays the label count.
  for (size_t i = 0; i < predicted.size() && i < static_cast<size_t>(expected.size()); ++i) {
    right += predicted[i] == expected_data[i] ? 1 : 0;
  }
  // A single-precision quotient, the value callers compare against. The
  // count itself is an integer: a float count would stop at 2^24 samples.
  return static_cast<float>(right) / static_cast<float>(expected.size());
}

}  // namespace python
}  // namespace lumeq
