// The extension module `core` of the Python package lumeq.
//
// PYBIND11_MODULE defines PyInit_core with a multi-phase module definition;
// it refuses an interpreter other than the one the module was built for
// with ImportError "Python version mismatch: ...". Library exceptions reach
// Python through pybind11's standard translation (std::invalid_argument ->
// ValueError, std::out_of_range -> IndexError, std::bad_alloc ->
// MemoryError, std::runtime_error -> RuntimeError, ...), their texts decoded
// with replacement characters where they are not valid UTF-8.
#include <pybind11/pybind11.h>

#include "mapping/backend_type.h"
#include "mapping/hw_version.h"
#include "model/version.h"
#include "python/bindings.h"
#include "python/deferred_members.h"

namespace py = pybind11;

PYBIND11_MODULE(core, m, py::multiple_interpreters::not_supported()) {
  using namespace lumeq::python;

  // Signatures are written once every class and enum below is registered.
  DeferredMembers members;
  m.doc() = "Lumeq core library";
  m.attr("__version__") = lumeq::version();
  register_exception_translation();

  py::enum_<lumeq::BackendType>(m, "BackendType")
      .value("Software", lumeq::BackendType::Software)
      .value("Hardware", lumeq::BackendType::Hardware)
      .value("Hybrid", lumeq::BackendType::Hybrid)
      .export_values();

  bind_model(m);
  bind_layer(m);
  bind_layer_params(m);
  bind_optimizer(m);
  bind_variables(m);
  bind_evaluate_bitwidth(m);
  bind_metrics(m);
  bind_device(m);
  bind_soc_driver(m);
  bind_hardware_device(m);
  bind_hw_version(m);
  bind_mesh(m);
  bind_np_components(m);
  bind_map_constraints(m);
  bind_sequence(m);
  bind_power(m);
  bind_soc_module(m);
  bind_program_memory(m);
  bind_sw_ops(m);

  py::enum_<lumeq::IpVersion>(m, "IpVersion", "The reference Lumeq IP version")
      .value("none", lumeq::IpVersion::none)
      .value("v1", lumeq::IpVersion::v1)
      .value("v2", lumeq::IpVersion::v2)
      .value("wisp", lumeq::IpVersion::wisp)
      .export_values();

  bind_spi_flash(m);
  bind_graph_utils(m);
  members.define_all();
}
