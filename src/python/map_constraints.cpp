// MapConstraints from Python, and the trampoline through which the mapper
// calls the hooks of a Python subclass.
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "mapping/map_constraints.h"
#include "model/mapping_gate.h"
#include "python/bindings.h"
#include "python/conversion_error.h"
#include "python/without_interpreter.h"

namespace lumeq {
namespace python {

// Made for the objects of Python subclasses of MapConstraints. Each hook
// looks for a method of the hook's name on the Python object (taking the
// interpreter lock itself); without one, or when the Python object is gone,
// the library default runs. An exception raised by a hook leaves the
// mapping as the Python exception it is.
class PyMapConstraints : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;

  void next_layer_handler(const std::string& layer_name) const override {
    {
      py::gil_scoped_acquire gil;
      if (const py::function hook = override_of("next_layer_handler")) {
        hook(layer_name);
        return;
      }
    }
    MapConstraints::next_layer_handler(layer_name);
  }

  std::vector<hw::Ident> select_nps(const std::vector<hw::Ident>& source_nps, size_t num_nps,
                                    hw::Type type) const override {
    {
      py::gil_scoped_acquire gil;
      if (const py::function hook = override_of("select_nps")) {
        return convert_or_throw<std::vector<hw::Ident>>(hook(source_nps, num_nps, type),
                                                        "the result of select_nps", "a list of NP.Ident");
      }
    }
    return MapConstraints::select_nps(source_nps, num_nps, type);
  }

 private:
  // py::get_override, whose refusal of an attribute that is not callable
  // names neither the hook nor the class; this one names both.
  py::function override_of(const char* hook) const {
    const auto* self = static_cast<const MapConstraints*>(this);
    try {
      return py::get_override(self, hook);
    } catch (const py::type_error&) {
      const py::object object = py::cast(self, py::return_value_policy::reference);
      const py::object attribute = py::getattr(object, hook);
      throw py::type_error(std::string("The mapping hook ") + hook + " of " +
                           py::str(py::type::handle_of(object).attr("__qualname__")).cast<std::string>() +
                           " must be callable; it is an object of type '" +
                           py::str(py::type::handle_of(attribute).attr("__name__")).cast<std::string>() + "'.");
    }
  }
};

namespace {

using ConstraintsClass = py::class_<MapConstraints, PyMapConstraints, std::shared_ptr<MapConstraints>>;

struct Limit {
  const char* name;
  uint32_t (MapConstraints::*get)() const;
  void (MapConstraints::*set)(uint32_t);
  const char* doc;
};

const Limit limits[] = {
    {"cnp_max_width", &MapConstraints::cnp_max_width, &MapConstraints::set_cnp_max_width,
     "The width to use to map a CNP."},
    {"cnp_max_height", &MapConstraints::cnp_max_height, &MapConstraints::set_cnp_max_height,
     "The height to use to map a CNP."},
    {"cnp_max_filters", &MapConstraints::cnp_max_filters, &MapConstraints::set_cnp_max_filters,
     "The filters number to use to map a CNP."},
};

void bind_defaults(ConstraintsClass& cls) {
  cls.def_property_readonly("cnp_max_width_default", &MapConstraints::cnp_max_width_default,
                            "The maximal width to map a CNP.\n\n"
                            "                             Returns:\n"
                            "                                int: the maximal witdh");
  cls.def_property_readonly("cnp_max_height_default", &MapConstraints::cnp_max_height_default,
                            "The maximal height to map a CNP.\n\n"
                            "                             Returns:\n"
                            "                                int: the maximal height");
  cls.def_property_readonly("cnp_max_filters_default", &MapConstraints::cnp_max_filters_default,
                            "The maximal filters number to map a CNP.\n\n"
                            "                             Returns:\n"
                            "                                int: the maximal height");
}

// A thread that waits for another thread's mapping of a model (to set one of
// its variables, to run it or to map it) lets the interpreter go meanwhile,
// so that the other Python threads run on. That mapping runs no Python hook
// (a call beside one is refused instead), so it never needs the interpreter
// to end.
void wait_without_the_interpreter(const std::function<void()>& wait) {
  if (PyGILState_Check()) {
    without_interpreter(wait);
  } else {
    wait();
  }
}

}  // namespace

void bind_map_constraints(py::module_& m) {
  set_mapping_wait(&wait_without_the_interpreter);
  ConstraintsClass cls(m, "MapConstraints");
  cls.def(py::init<const std::shared_ptr<Device>&>(), py::arg("device"),
          "Obtain hardware constraints from a device.\n\n"
          "           Args:\n"
          "              device(lumeq.device): the device.");
  bind_defaults(cls);
  cls.def_property_readonly("device", &MapConstraints::device,
                            "Return the device used.\n\n"
                            "                             Returns:\n"
                            "                                :obj:`lumeq.device`: the device.");
  for (const Limit& limit : limits) {
    cls.def_property(limit.name, limit.get, limit.set, limit.doc);
  }
  cls.def_property("hwpr_loopitself", &MapConstraints::hwpr_loopitself, &MapConstraints::set_hwpr_loopitself,
                   "The HWPR NP loopitself feature.");
  cls.def("next_layer", &MapConstraints::next_layer_handler, py::arg("layer_name"),
          "\n"
          "           Callback on the layer mapping.\n\n"
          "           Args:\n"
          "             layer_name (str): the layer name");
  cls.def("select_nps", &MapConstraints::select_nps, py::arg("source_nps"), py::arg("num_nps"), py::arg("type"),
          "\n"
          "           Selection from a predefined list of NPs.\n\n"
          "           Args:\n"
          "             source_nps (:obj:`list`): the predefined list of NPs\n"
          "             num_nps (int): the number of NPs needed\n"
          "             type (:obj:`lumeq.NP.Type`): the type of NPs\n\n"
          "           Returns:\n"
          "             :obj:`list`: the selected list of NPs");
}

}  // namespace python
}  // namespace lumeq
