// Registration functions of the extension module `core`, one per group of
// classes; the module body calls them in a fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace lumeq {
namespace python {

namespace py = pybind11;

// Library messages that are not valid UTF-8 reach Python with replacement
// characters instead of as UnicodeDecodeError.
void register_exception_translation();

void bind_model(py::module_& m);         // Model
void bind_layer(py::module_& m);         // Layer, Layer.Mapping
void bind_layer_params(py::module_& m);  // LayerType, Padding, PoolType, ActivationType, LayerParams
void bind_optimizer(py::module_& m);     // Optimizer, LumeqUnsupervised
void bind_variables(py::module_& m);     // Variables
void bind_evaluate_bitwidth(py::module_& m);
void bind_metrics(py::module_& m);       // Metrics
void bind_device(py::module_& m);        // Device
void bind_soc_driver(py::module_& m);    // SocDriver
void bind_hardware_device(py::module_& m);  // HardwareDevice, devices
void bind_hw_version(py::module_& m);    // HwVersion
void bind_mesh(py::module_& m);          // NP, NP.SramSize and its constants, NP.Mesh
void bind_np_components(py::module_& m); // NP.Ident, Type, Info, NpSpace, MemoryInfo, Component
void bind_map_constraints(py::module_& m);  // MapConstraints
void bind_sequence(py::module_& m);      // ProgramParts, Sequence, Pass
void bind_power(py::module_& m);         // PowerEvent, PowerMeter
void bind_soc_module(py::module_& m);    // soc, soc.ClockMode
void bind_program_memory(py::module_& m);  // ProgramMemoryRequired, get_program_memory_infos
void bind_sw_ops(py::module_& m);        // nn
void bind_spi_flash(py::module_& m);    // SpiFlashController, boardKx400, boardKx400.get_flash
void bind_graph_utils(py::module_& m);   // graph_utils

}  // namespace python
}  // namespace lumeq
