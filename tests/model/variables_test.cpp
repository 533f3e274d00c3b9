/*
 * Tests VariablesImpl, a named store of Dense tensors, and VariableRef, which looks a tensor up by
 * name. add_variable creates and returns the stored tensor. set checks the name, the shape and the
 * type, and refuses a null value; it then runs the optional check callback, copies the bytes into
 * the stored tensor in place and calls the notify callback. A refused set leaves the tensor and
 * the callbacks untouched. Declaring a name again swaps in a new tensor, while tensors already
 * handed out keep their bytes. Between a Staging object's construction and its commit,
 * declarations and drops are held back; destroying an uncommitted Staging discards them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/variables.h"

namespace {

using lumeq::Dense;
using lumeq::Shape;
using lumeq::TensorType;
using lumeq::VariablesImpl;
using Layout = Dense::Layout;

// Writes first, first + 1, first + 2, ... over every byte of the buffer, whatever the element
// type; the char cast wraps past 127. For example, int8 (4, 3) with first 1 holds 1 to 12.
std::shared_ptr<Dense> filled(TensorType type, Shape shape, Layout layout, int8_t first) {
  std::shared_ptr<Dense> t = Dense::create(type, shape, layout);
  char* bytes = t->buffer()->data();
  for (size_t i = 0; i < t->buffer()->size(); ++i) bytes[i] = static_cast<char>(first + i);
  return t;
}

// Catches only std::invalid_argument, so any other exception escapes the test. A set that succeeds
// yields "no exception", which no expected message equals.
std::string set_error(VariablesImpl& vars, const std::string& name, std::shared_ptr<const Dense> value) {
  try {
    vars.set(name, std::move(value));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no exception";
}

// Collects what the notify callback received, in call order.
struct Recorder {
  std::vector<std::string> names;
  std::shared_ptr<Dense> last;
};

TEST(Variables, SetCopiesIntoTheStoredTensorAndNotifies) {
  Recorder seen;
  // The notify callback gets the name and a non-const handle to the stored tensor, so it can act
  // on the live variable.
  VariablesImpl vars([&](const std::string& name, std::shared_ptr<Dense> t) {
    seen.names.push_back(name);
    seen.last = t;
  });
  auto stored = vars.add_variable("weights", TensorType::int8, {4, 3}, Layout::RowMajor);
  // A second owner of the stored tensor: if set swapped in a new tensor instead of copying, holder
  // would keep the old zero bytes.
  auto holder = vars.get("weights");  // another owner, e.g. an engine
  auto value = filled(TensorType::int8, {4, 3}, Layout::RowMajor, 1);
  vars.set("weights", value);
  EXPECT_EQ(seen.names, std::vector<std::string>{"weights"});
  // The callback is handed the stored tensor, not the value that was passed to set.
  EXPECT_EQ(seen.last, stored);
  EXPECT_TRUE(*holder == *value);

  // ColMajor (3, 4) holds its bytes in the order of RowMajor (4, 3).
  vars.set("weights", filled(TensorType::int8, {3, 4}, Layout::ColMajor, 20));
  // Only the byte order has to match the declaration: (3, 4) ColMajor is accepted for a (4, 3)
  // RowMajor variable, and byte 20 lands at index 0.
  EXPECT_EQ(holder->data<int8_t>()[0], 20);
  // bit and int8 share their storage: the learning set-up relies on it.
  auto bits = vars.add_variable("bits", TensorType::bit, {2}, Layout::RowMajor);
  vars.set("bits", filled(TensorType::int8, {2}, Layout::RowMajor, 1));
  // An int8 value is accepted for a bit variable and copied byte for byte: bytes 1 and 2, so index
  // 1 reads 2.
  EXPECT_EQ(bits->data<int8_t>()[1], 2);
}

// Each row gives the exact message for one refusal: an unknown name, a wrong shape (dimensions
// listed with spaces), a wrong element type, and a null value.
TEST(Variables, RefusalsChangeNothing) {
  int calls = 0;
  VariablesImpl vars([&](const std::string&, std::shared_ptr<Dense>) { ++calls; });
  auto stored = vars.add_variable("weights", TensorType::int8, {4, 3}, Layout::RowMajor);
  struct Row {
    std::string name;
    std::shared_ptr<const Dense> value;
    std::string message;
  } rows[] = {
      {"bias", filled(TensorType::int8, {4, 3}, Layout::RowMajor, 1), "No such variable 'bias'."},
      {"weights", filled(TensorType::int8, {3, 4}, Layout::RowMajor, 1),
       "Unexpected tensor shape: ( 3 4 ) instead of ( 4 3 )"},
      {"weights", filled(TensorType::float32, {4, 3}, Layout::RowMajor, 1),
       "Unexpected tensor type: float32 instead of int8 for variable 'weights'."},
      {"weights", filled(TensorType::int16, {4, 3}, Layout::RowMajor, 1),
       "Unexpected tensor type: int16 instead of int8 for variable 'weights'."},
      {"weights", nullptr, "Cannot set variable 'weights' from an empty tensor."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(set_error(vars, row.name, row.value), row.message);
  }
  // No refusal reached the notify callback.
  EXPECT_EQ(calls, 0);
  // The stored tensor still equals a fresh tensor of its declaration, so no refused value was
  // partly copied.
  EXPECT_TRUE(*stored == *Dense::create(TensorType::int8, {4, 3}, Layout::RowMajor));
}

TEST(Variables, CheckCallbackRunsBeforeTheCopy) {
  // {} leaves notify empty. The second callback sees each value before it is copied; here 5 > 1,
  // so it throws and the copy never happens.
  VariablesImpl vars({}, [](const std::string&, const Dense& value) {
    if (value.data<int8_t>()[0] > 1) throw std::invalid_argument("weights out of range");
  });
  auto stored = vars.add_variable("weights", TensorType::int8, {2}, Layout::RowMajor);
  EXPECT_EQ(set_error(vars, "weights", filled(TensorType::int8, {2}, Layout::RowMajor, 5)), "weights out of range");
  EXPECT_EQ(stored->data<int8_t>()[0], 0);
}

// names() comes back in ascending character order, with uppercase "A_real" before "bias", not in
// declaration order.
TEST(Variables, NamesGetAndRedeclare) {
  VariablesImpl vars;
  auto first = vars.add_variable("weights", TensorType::int8, {2}, Layout::RowMajor);
  first->data<int8_t>()[0] = 3;
  vars.add_variable("bias", TensorType::int32, {2}, Layout::RowMajor);
  vars.add_variable("A_real", TensorType::int16, {2}, Layout::RowMajor);
  EXPECT_EQ(vars.names(), (std::vector<std::string>{"A_real", "bias", "weights"}));

  // The second declaration makes a new, zeroed tensor; the first tensor is dropped from the store
  // but keeps its 3.
  auto second = vars.add_variable("weights", TensorType::int8, {2}, Layout::RowMajor);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->data<int8_t>()[0], 3);
  EXPECT_EQ(second->data<int8_t>()[0], 0);

  const VariablesImpl& const_vars = vars;
  // The const get throws for a missing name, while the non-const get returns nullptr.
  EXPECT_THROW(const_vars.get("missing"), std::invalid_argument);
  EXPECT_EQ(vars.get("missing"), nullptr);
  EXPECT_TRUE(vars.has("bias"));
}

}  // namespace

// A reference follows its variable: values set in place, a tensor declared
// again under the same name, and, read through another Variables object, that
// object's own variable; a name missing at first is found once declared.
TEST(Variables, ReferenceReadsTheCurrentTensor) {
  VariablesImpl vars;
  // A reference holds only a name, so it can exist before the variable does; in() throws until the
  // name is declared.
  const lumeq::VariableRef ref("w");
  EXPECT_THROW(ref.in(vars), std::invalid_argument);
  vars.add_variable("w", TensorType::int8, Shape{2}, Layout::RowMajor);
  vars.set("w", filled(TensorType::int8, Shape{2}, Layout::RowMajor, 5));
  // set wrote bytes 5 and 6, so index 1 reads 6.
  EXPECT_EQ(ref.in(vars).data<int8_t>()[1], 6);

  // Declared again, larger: the reference reads the new tensor.
  vars.add_variable("w", TensorType::int8, Shape{3}, Layout::RowMajor);
  // Bytes 20, 21 and 22 go into the new three-element tensor, so index 2 reads 22.
  vars.set("w", filled(TensorType::int8, Shape{3}, Layout::RowMajor, 20));
  EXPECT_EQ(ref.in(vars).dimensions(), Shape{3});
  EXPECT_EQ(ref.in(vars).data<int8_t>()[2], 22);

  VariablesImpl other;
  other.add_variable("w", TensorType::int8, Shape{1}, Layout::RowMajor);
  // in() resolves against whichever store it is given; switching to other and back to vars yields
  // each store's own tensor.
  EXPECT_EQ(&ref.in(other), other.get("w").get());
  EXPECT_EQ(&ref.in(vars), vars.get("w").get());
  // A copy starts afresh, so it may serve another layer first.
  const lumeq::VariableRef copy(ref);
  EXPECT_EQ(&copy.in(other), other.get("w").get());
  EXPECT_EQ(&copy.in(vars), vars.get("w").get());
}

// A dropped variable is gone from every lookup; a reference that read it
// reads its last tensor (not freed memory) and, once the name is declared
// again, the new one.
TEST(Variables, DropThenDeclareAgain) {
  VariablesImpl vars;
  const lumeq::VariableRef ref("w");
  vars.add_variable("a", TensorType::int8, Shape{1}, Layout::RowMajor);
  vars.add_variable("w", TensorType::int8, Shape{2}, Layout::RowMajor);
  vars.set("w", filled(TensorType::int8, Shape{2}, Layout::RowMajor, 5));
  EXPECT_EQ(ref.in(vars).data<int8_t>()[1], 6);

  // Dropping a name that was never declared is accepted without error.
  vars.drop_variable("w");
  vars.drop_variable("absent");
  EXPECT_FALSE(vars.has("w"));
  EXPECT_EQ(vars.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(vars.get("w"), nullptr);
  EXPECT_THROW(static_cast<const VariablesImpl&>(vars).get("w"), std::invalid_argument);
  // After the drop, set refuses the name like any unknown one.
  EXPECT_THROW(vars.set("w", filled(TensorType::int8, Shape{2}, Layout::RowMajor, 1)), std::invalid_argument);
  EXPECT_EQ(ref.in(vars).data<int8_t>()[1], 6);

  vars.add_variable("w", TensorType::int8, Shape{3}, Layout::RowMajor);
  EXPECT_EQ(vars.names(), (std::vector<std::string>{"a", "w"}));
  EXPECT_EQ(&ref.in(vars), vars.get("w").get());
  // The new declaration is zero-filled and is what the reference now reads.
  EXPECT_EQ(ref.in(vars).data<int8_t>()[2], 0);
}

// Staged declarations and drops change nothing until committed, then apply
// in order; references that read an entry keep reading it either way.
TEST(Variables, StagedChangesApplyAtCommitOnly) {
  VariablesImpl vars;
  const lumeq::VariableRef kept("kept");
  const lumeq::VariableRef gone("gone");
  vars.add_variable("kept", TensorType::int8, Shape{1}, Layout::RowMajor);
  vars.add_variable("gone", TensorType::int8, Shape{2}, Layout::RowMajor);
  vars.set("gone", filled(TensorType::int8, Shape{2}, Layout::RowMajor, 5));
  EXPECT_EQ(gone.in(vars).data<int8_t>()[1], 6);
  vars.drop_variable("gone");
  const Dense* kept_before = vars.get("kept").get();
  EXPECT_EQ(&kept.in(vars), kept_before);

  // Net effect once applied in order: "kept" is declared at 3 and then dropped, "gone" comes back
  // at 4, and "new" ends at 6 after being declared at 5 and dropped.
  const auto stage = [](VariablesImpl* v) {
    v->add_variable("kept", TensorType::int8, Shape{3}, Layout::RowMajor);
    v->add_variable("gone", TensorType::int8, Shape{4}, Layout::RowMajor);
    v->add_variable("new", TensorType::int8, Shape{5}, Layout::RowMajor);
    v->drop_variable("new");
    v->add_variable("new", TensorType::int8, Shape{6}, Layout::RowMajor);
    v->drop_variable("kept");
  };
  {
    // This Staging is destroyed at the closing brace without commit, so every staged change is
    // discarded.
    VariablesImpl::Staging staging(&vars);
    stage(&vars);
    // While staging, the store still shows only what was committed: "gone" stays dropped and no
    // "new" appears.
    EXPECT_EQ(vars.names(), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(vars.names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(&kept.in(vars), kept_before);
  // The reference still reads the tensor "gone" had when it was dropped.
  EXPECT_EQ(gone.in(vars).data<int8_t>()[1], 6);

  VariablesImpl::Staging staging(&vars);
  stage(&vars);
  // commit applies the staged steps in their order, which is why "kept" ends up absent.
  staging.commit();
  EXPECT_EQ(vars.names(), (std::vector<std::string>{"gone", "new"}));
  EXPECT_EQ(vars.get("new")->dimensions(), Shape{6});
  // The reference now resolves to the committed "gone" of four elements.
  EXPECT_EQ(&gone.in(vars), vars.get("gone").get());
  EXPECT_EQ(gone.in(vars).dimensions(), Shape{4});
  EXPECT_EQ(kept.in(vars).dimensions(), Shape{3});  // its last tensor
  // Committed, the variables no longer stage.
  vars.add_variable("kept", TensorType::int8, Shape{7}, Layout::RowMajor);
  // After commit, add_variable takes effect at once.
  EXPECT_EQ(&kept.in(vars), vars.get("kept").get());
}
