// The object behind the Python class `Model`: one library Model, owned, and
// the metrics and power events of its last inference.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/power_meter.h"
#include "model/model.h"
#include "python/py_metrics.h"

namespace lumeq {
namespace python {

namespace py = pybind11;

class PyModel {
 public:
  // Runs one library call on the converted inputs.
  using Handler = std::function<std::shared_ptr<Dense>(std::shared_ptr<const Dense>)>;

  // Copies of `layers` (an InputData layer put in front when the first one is
  // not an input layer); empty without layers. RuntimeError "Invalid layer
  // received" for a null entry, before anything is made.
  explicit PyModel(const std::vector<std::shared_ptr<Layer>>& layers);
  // The model held in a model file.
  explicit PyModel(const std::string& filename);

  Model& model() { return *model_; }
  const Model& model() const { return *model_; }
  PyMetrics& metrics() { return metrics_; }
  // The power events of the last inference on a board measuring power.
  const std::vector<PowerMeter::PowerEvent>& power_events() const { return power_events_; }

  // Converts `inputs`, runs `handler` on them and records the metrics.
  std::shared_ptr<Dense> run_inference(const py::array& inputs, const Handler& handler);

  py::array forward(const py::array& inputs, uint32_t batch_size);
  py::array predict(const py::array& inputs, uint32_t batch_size);
  py::array fit(const py::array& inputs, const std::vector<int32_t>& labels, uint32_t batch_size);
  // The predicted class of each sample, -1 when no neuron stood out.
  std::vector<int32_t> predict_labels(const py::array& inputs, uint32_t num_classes, uint32_t batch_size);
  double evaluate(const py::array& inputs, const py::array& labels, uint32_t num_classes, uint32_t batch_size);

  // Replaces the compiled FullyConnected last layer by a wider one with room
  // for `num_add_classes` more classes, keeping what it learned.
  void add_classes(int32_t num_add_classes);

 private:
  std::unique_ptr<Model> model_;
  PyMetrics metrics_;
  std::vector<PowerMeter::PowerEvent> power_events_;
};

// The labels of `fit` from a Python number, array or list; TypeError "fit
// method expects integers as labels" for anything that is not an exact
// 32-bit integer.
std::vector<int32_t> label_from_number(double label);
std::vector<int32_t> labels_from_array(const py::array& labels);
std::vector<int32_t> labels_from_list(const py::list& labels);

// Model(layers) copies layers into `model`, compiling it when a given layer
// is a compiled last layer.
void copy_layers_into(Model* model, const std::vector<std::shared_ptr<Layer>>& layers);

void bind_model_inference(py::class_<PyModel, std::shared_ptr<PyModel>>& cls);

}  // namespace python
}  // namespace lumeq
