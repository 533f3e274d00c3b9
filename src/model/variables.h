#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/dense.h"
#include "model/first_owner_memo.h"

namespace lumeq {

class Variables;

// A variable read by name many times, looked up only the first time: later
// reads cost no name lookup and no reference count, which matters where
// many threads read the same variables for every sample. The first Variables
// read through it is remembered (any thread may be first); a read of another
// Variables object looks the name up there. A read gives whatever tensor the
// variable holds at the time, also after the variable was declared again. It
// must not outlive the first Variables it read; a copy starts afresh.
class VariableRef {
 public:
  explicit VariableRef(std::string name) : name_(std::move(name)) {}

  // Throws std::invalid_argument "No such variable '<name>'." when absent.
  const Dense& in(const Variables& variables) const;
  const std::string& name() const { return name_; }

 private:
  FirstOwnerMemo<Variables, const std::shared_ptr<Dense>*> held_;
  std::string name_;
};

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
  // As get, without taking a share of the tensor: the reference stays valid
  // until the variable is declared again.
  virtual const Dense& at(const std::string& name) const = 0;
  // Where the tensor of the variable `name` is held, for VariableRef: the
  // same place for as long as this object lives, whatever tensor it holds.
  // Null when absent, or when the variables are not kept in such a place
  // (VariableRef then looks the name up at every read).
  virtual const std::shared_ptr<Dense>* holder(const std::string&) const { return nullptr; }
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

  // Held around every set, checks and notice included, by whoever must not
  // see a set half done (the model that holds the variables, while it maps).
  class Gate {
   public:
    virtual ~Gate() = default;
    // Returns once a set may go ahead; throws to refuse it.
    virtual void enter() = 0;
    virtual void leave() noexcept = 0;
  };

  explicit VariablesImpl(ChangeCallback on_change = {}, CheckCallback on_check = {})
      : on_change_(std::move(on_change)), on_check_(std::move(on_check)) {}
  // Assigning would move the entries VariableRef points at.
  VariablesImpl& operator=(const VariablesImpl&) = delete;

  std::vector<std::string> names() const override;
  void set(const std::string& name, std::shared_ptr<const Dense> value) override;
  std::shared_ptr<const Dense> get(const std::string& name) const override;
  bool has(const std::string& name) const override { return variables_.count(name) != 0; }
  const Dense& at(const std::string& name) const override;
  const std::shared_ptr<Dense>* holder(const std::string& name) const override;

  // Declares a zero-filled variable, replacing one of the same name (while
  // a Staging lives, the declaration waits in it).
  std::shared_ptr<Dense> add_variable(const std::string& name, TensorType type, const Shape& shape,
                                      Dense::Layout layout);
  // Removes the variable `name`, if any: has, get and names no longer see
  // it. Its entry is kept aside, with its last tensor, for a VariableRef
  // that read it, and taken back when the name is declared again. While a
  // Staging lives, the drop waits in it.
  void drop_variable(const std::string& name);
  // Mutable access; null when absent.
  std::shared_ptr<Dense> get(const std::string& name);
  // Installs (or, given an empty function, removes) the check run by
  // add_variable. The model buffer reader bounds what a layer built from
  // stored parameters may allocate with it.
  void set_declare_check(DeclareCheck check) { on_declare_ = std::move(check); }
  // Installs (or, given null, removes) the gate every set passes.
  void set_gate(std::shared_ptr<Gate> gate) { gate_ = std::move(gate); }

  // While alive, the declarations and drops of these variables wait in it,
  // each new tensor already made, and lookups see the variables as they
  // were: a layer's build, which can fail at any of its tensors, changes
  // the layer at commit, all at once, or not at all. Not nested.
  class Staging {
   public:
    explicit Staging(VariablesImpl* variables);
    // Discards whatever was not committed.
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    // Applies the declarations and drops in the order they were made; it
    // allocates nothing, so it cannot fail half done.
    void commit() noexcept;

   private:
    VariablesImpl* variables_;
  };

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
  using Entries = std::map<std::string, std::shared_ptr<Dense>>;

  // Stages one change: `tensor` declared under `name`, or null for a drop.
  void stage(const std::string& name, std::shared_ptr<Dense> tensor);
  void apply_staged() noexcept;

  ChangeCallback on_change_;
  CheckCallback on_check_;
  DeclareCheck on_declare_;
  std::shared_ptr<Gate> gate_;
  // Entries are never erased: a declared-again variable keeps its entry,
  // which VariableRef relies on, and a dropped one waits in dropped_.
  Entries variables_;
  Entries dropped_;
  // The changes a Staging holds, each in an entry made beforehand, which
  // a name new to both maps takes as it is.
  std::vector<Entries::node_type> staged_;
  bool staging_ = false;
};

}  // namespace lumeq
