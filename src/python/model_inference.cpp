// The inference methods of Model: forward, predict, fit and evaluate.
#include <pybind11/stl.h>

#include "python/py_model.h"

namespace lumeq {
namespace python {
namespace {

// Two {} placeholders, filled in order by fit_doc: first the type of input_labels, then its
// description; the three fit overloads share the rest of the text.
const char kFitDoc[] = R"(
Trains a set of images or events through the model.

Trains the model with the specified input tensor (numpy array).

Args:
    inputs (:obj:`numpy.ndarray`): a (n, x, y, c) uint8 tensor
    input_labels ({}): {}
    batch_size (int, optional): maximum number of inputs that should be
        processed at a time.

Returns:
    :obj:`numpy.ndarray`: a (n, out_x, out_y, out_c) tensor.

Raises:
    TypeError: if the input is not a numpy.ndarray.
    ValueError: if the input doesn't match the required shape, format, etc.
)";

// Each pass replaces the first {} still left, so the type goes into the first placeholder and the
// text into the second. A template with fewer than two would make find return npos and replace
// throw std::out_of_range, and a type string holding {} would receive the text instead.
std::string fit_doc(const char* type, const char* text) {
  std::string doc = kFitDoc;
  for (const char* part : {type, text}) {
    doc.replace(doc.find("{}"), 2, part);
  }
  return doc;
}

}  // namespace

void bind_model_inference(py::class_<PyModel, std::shared_ptr<PyModel>>& cls) {
  // Shared by the array and list overloads; the number overload gets a shorter description of its
  // own.
  const std::string labels_text =
      "input labels. Must have one label per input, or a single label for all inputs. If a label exceeds the "
      "defined number of classes, the input will be discarded. (Default value = None).";
  // pybind11 tries overloads in the order they are registered; this one takes a single number,
  // turned into labels by label_from_number.
  cls.def(
      "fit",
      [](PyModel& self, const py::array& inputs, double input_labels, uint32_t batch_size) {
        return self.fit(inputs, label_from_number(input_labels), batch_size);
      },
      py::arg("inputs"), py::arg("input_labels"), py::arg("batch_size") = 0u,
      fit_doc("float", "input label").c_str());
  // A numpy array of labels goes through labels_from_array.
  cls.def(
      "fit",
      [](PyModel& self, const py::array& inputs, const py::array& input_labels, uint32_t batch_size) {
        return self.fit(inputs, labels_from_array(input_labels), batch_size);
      },
      py::arg("inputs"), py::arg("input_labels"), py::arg("batch_size") = 0u,
      fit_doc(":obj:`numpy.ndarray`", labels_text.c_str()).c_str());
  // Registered last, and the only overload whose input_labels has a default: fit(inputs) with no
  // labels reaches this one with an empty list.
  cls.def(
      "fit",
      [](PyModel& self, const py::array& inputs, const py::list& input_labels, uint32_t batch_size) {
        return self.fit(inputs, labels_from_list(input_labels), batch_size);
      },
      py::arg("inputs"), py::arg("input_labels") = py::list(), py::arg("batch_size") = 0u,
      fit_doc("list", labels_text.c_str()).c_str());
  // forward, predict and evaluate are bound straight to PyModel members, each with batch_size
  // defaulting to 0.
  cls.def("forward", &PyModel::forward, py::arg("inputs"), py::arg("batch_size") = 0u, R"(
        Forwards a set of inputs through the model.

        Forwards an input tensor through the model and returns an output tensor.

        Args:
            inputs (:obj:`numpy.ndarray`): a (n, x, y, c) uint8 tensor
            batch_size (int, optional): maximum number of inputs that should be
                processed at a time.

        Returns:
            :obj:`numpy.ndarray`: a (n, out_x, out_y, out_c) tensor.

        Raises:
            TypeError: if the input is not a numpy.ndarray.
            ValueError: if the inputs doesn't match the required shape,
                format, etc.
        )");
  cls.def("predict", &PyModel::predict, py::arg("inputs"), py::arg("batch_size") = 0u, R"(
        Predicts a set of inputs through the model.

        Forwards an input tensor through the model and returns a float array.

        It applies ONLY to models without an activation on the last layer.
        The output values are obtained from the model discrete potentials by
        applying a shift and a scale.

        Args:
            inputs (:obj:`numpy.ndarray`): a (n, x, y, c) uint8 tensor
            batch_size (int, optional): maximum number of inputs that should be
                processed at a time.

        Returns:
            :obj:`numpy.ndarray`: a (n, w, h, c) float tensor.

        Raises:
            TypeError: if the input is not a numpy.ndarray.
            RuntimeError: if the model last layer has an activation.
            ValueError: if the input doesn't match the required shape,
                format, or if the model only has an InputData layer.
        )");
  // The default num_classes of 0 is the value evaluate replaces with dimension 2 of the model's
  // output shape.
  cls.def("evaluate", &PyModel::evaluate, py::arg("inputs"), py::arg("labels"), py::arg("num_classes") = 0u,
          py::arg("batch_size") = 0u, R"(
      Returns the model class accuracy.

      Forwards an input tensor through the model and compute accuracy based
      on labels. If the number of output neurons is greater than the number
      of classes, the neurons are automatically assigned to a class by
      dividing their id by the number of classes.

      Note that the evaluation is based on the activation values of the last
      layer: for most use cases, you may want to disable activations for
      that layer (i.e setting 'activation' to False) to get a better
      accuracy.

      Args:
          inputs (:obj:`numpy.ndarray`): a (n, x, y, c) uint8 tensor
          labels (:obj:`numpy.ndarray`): a (n) tensor of labels for the inputs
          num_classes (int, optional): optional parameter (defaults to the
              number of neurons in the last layer).
          batch_size (int, optional): maximum number of inputs that should be
              processed at a time.

      Returns:
          float: the accuracy of the model to predict the labels based on the
          inputs.
      )");
}

}  // namespace python
}  // namespace lumeq
