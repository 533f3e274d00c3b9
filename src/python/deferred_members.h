// Members are defined once every type of the module is registered. pybind11
// writes a member's signature when the member is defined, and names a type it
// does not know yet by its C++ name: help() would show "lumeq::Layer" where
// Python code sees "Layer". The module body registers every class and enum in
// its fixed order while holding a DeferredMembers; a registration function
// whose members name types registered after its own hands their definition to
// `define_later`.
#pragma once

#include <functional>
#include <vector>

namespace lumeq {
namespace python {

class DeferredMembers {
 public:
  // Becomes the collection that `define_later` adds to.
  DeferredMembers();
  // Drops what was not defined (a module body that failed part way).
  ~DeferredMembers();
  DeferredMembers(const DeferredMembers&) = delete;
  DeferredMembers& operator=(const DeferredMembers&) = delete;

  // Runs every definition handed over, in the order they came.
  void define_all();

 private:
  friend void define_later(std::function<void()> define);
  std::vector<std::function<void()>> pending_;
  DeferredMembers* previous_;
};

// Runs `define` when the current DeferredMembers defines all, or at once
// when there is none.
void define_later(std::function<void()> define);

}  // namespace python
}  // namespace lumeq
