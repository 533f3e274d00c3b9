// Argument conversions that accept more than pybind11's stock ones: any
// mapping with `items` for parameter dictionaries, any iterable for lists,
// any array-like for arrays.
// A value that does not convert makes the overload fail (TypeError).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

namespace lumeq {
namespace python {

// A str -> int dictionary given as any mapping.
struct IntEntries {
  std::map<std::string, int> entries;
};

// A list given as any iterable except str, bytes and mappings.
template <typename T>
struct AnySequence {
  std::vector<T> items;
};

// A numpy array as given, or, when conversions are allowed, whatever numpy
// turns into one (a tuple, a nested list); None is not an array.
struct ArrayLike {
  pybind11::array array;
};

}  // namespace python
}  // namespace lumeq

namespace pybind11 {
namespace detail {

template <>
struct type_caster<lumeq::python::IntEntries> {
  PYBIND11_TYPE_CASTER(lumeq::python::IntEntries, const_name("dict[str, int]"));

  bool load(handle src, bool convert) {
    if (!src || !is_mapping(src)) {
      return false;
    }
    lumeq::python::IntEntries loaded;
    for (auto pair : src.attr("items")()) {
      const auto kv = reinterpret_borrow<object>(pair);
      if (!isinstance<tuple>(kv) || len(kv) != 2 || !isinstance<str>(kv[int_(0)])) {
        return false;
      }
      make_caster<int> value;
      if (!value.load(kv[int_(1)], convert)) {
        return false;
      }
      loaded.entries[kv[int_(0)].cast<std::string>()] = cast_op<int>(value);
    }
    this->value = std::move(loaded);
    return true;
  }

 private:
  static bool is_mapping(handle src) {
    if (hasattr(src, "items") && PyCallable_Check(src.attr("items").ptr())) {
      return true;
    }
    return isinstance(src, module_::import("collections.abc").attr("Mapping"));
  }
};

template <typename T>
struct type_caster<lumeq::python::AnySequence<T>> {
  PYBIND11_TYPE_CASTER(lumeq::python::AnySequence<T>, io_name("Iterable[", "list[") + make_caster<T>::name +
                                                          const_name("]"));

  bool load(handle src, bool convert) {
    if (!src) {
      return false;
    }
    const bool mapping = PyMapping_Check(src.ptr()) && !PySequence_Check(src.ptr());
    if (isinstance<str>(src) || isinstance<bytes>(src) || mapping || !isinstance<iterable>(src)) {
      return false;
    }
    lumeq::python::AnySequence<T> loaded;
    for (auto item : reinterpret_borrow<iterable>(src)) {
      make_caster<T> element;
      if (!element.load(item, convert)) {
        return false;
      }
      loaded.items.push_back(cast_op<T>(std::move(element)));
    }
    value = std::move(loaded);
    return true;
  }
};

template <>
struct type_caster<lumeq::python::ArrayLike> {
  PYBIND11_TYPE_CASTER(lumeq::python::ArrayLike, io_name("numpy.typing.ArrayLike", "numpy.ndarray"));

  bool load(handle src, bool convert) {
    if (!src || src.is_none() || (!convert && !isinstance<array>(src))) {
      return false;
    }
    array converted = array::ensure(src);  // clears numpy's error when it fails
    if (!converted) {
      return false;
    }
    value.array = std::move(converted);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
