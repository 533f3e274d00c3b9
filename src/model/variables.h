#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/dense.h"

namespace lumeq {

// The named tensors of a layer: weights, thresholds, scales, shifts...
class Variables {
 public:
  virtual ~Variables() = default;
  virtual std::vector<std::string> names() const = 0;
  // Copies the bytes of `value` into the existing variable tensor; the shape
  // must match (compared in reverse order when the layouts differ).
  virtual void set(const std::string& name, std::shared_ptr<const Dense> value) = 0;
  // Throws std::invalid_argument "No such variable '<name>'." when absent.
  virtual std::shared_ptr<const Dense> get(const std::string& name) const = 0;
  virtual bool has(const std::string& name) const = 0;
};

class VariablesImpl final : public Variables {
 public:
  // Called after a value was stored, with the stored tensor.
  using ChangeCallback = std::function<void(const std::string&, std::shared_ptr<Dense>)>;
  // Called before a value is stored; throws to refuse it.
  using CheckCallback = std::function<void(const std::string&, const Dense&)>;
  // Called before a variable is declared, so before its tensor is
  // allocated; throws to refuse it.
  using DeclareCheck = std::function<void(const std::string&, TensorType, const Shape&)>;

  explicit VariablesImpl(ChangeCallback on_change = {}, CheckCallback on_check = {})
      : on_change_(std::move(on_change)), on_check_(std::move(on_check)) {}

  std::vector<std::string> names() const override;
  void set(const std::string& name, std::shared_ptr<const Dense> value) override;
  std::shared_ptr<const Dense> get(const std::string& name) const override;
  bool has(const std::string& name) const override { return variables_.count(name) != 0; }

  // Declares a zero-filled variable, replacing one of the same name.
  std::shared_ptr<Dense> add_variable(const std::string& name, TensorType type, const Shape& shape,
                                      Dense::Layout layout);
  // Mutable access; null when absent.
  std::shared_ptr<Dense> get(const std::string& name);
  // Installs (or, given an empty function, removes) the check run by
  // add_variable. The model buffer reader bounds what a layer built from
  // stored parameters may allocate with it.
  void set_declare_check(DeclareCheck check) { on_declare_ = std::move(check); }

  // While alive, runs `check` for every variable declared in this thread by
  // variables without a check of their own: for the layers that declare
  // variables in their constructor, before they can be given one.
  class ScopedDeclareCheck {
   public:
    explicit ScopedDeclareCheck(DeclareCheck check);
    ~ScopedDeclareCheck();
    ScopedDeclareCheck(const ScopedDeclareCheck&) = delete;
    ScopedDeclareCheck& operator=(const ScopedDeclareCheck&) = delete;

   private:
    DeclareCheck check_;
    const DeclareCheck* outer_;
  };

 private:
  ChangeCallback on_change_;
  CheckCallback on_check_;
  DeclareCheck on_declare_;
  std::map<std::string, std::shared_ptr<Dense>> variables_;
};

}  // namespace lumeq
