#include "mapping/sequence_cuts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "layer_graph.h"

namespace lumeq {
namespace {

using testing::Graph;

// Where a cut is allowed, position by position (0 to size), as a string of
// 'y' and '-'.
std::string allowed(const std::vector<std::shared_ptr<Layer>>& layers) {
  const SequenceCuts cuts(layers);
  std::string marks;
  for (size_t q = 0; q <= cuts.size(); ++q) {
    marks += cuts.allowed_at(q) ? 'y' : '-';
  }
  return marks;
}

TEST(SequenceCuts, NeverInsideTheSpanOfASkipConnection) {
  Graph skip;
  testing::build_skip_graph(&skip);  // I -> C1 -> C2 -> C3 -> A [C3, C1] -> C4 -> F
  // After C1 both of its readers are fed C1's output; after C2 or C3 the Add
  // would lose C1.
  EXPECT_EQ(allowed(skip.list({"C1", "C2", "C3", "A", "C4", "F"})), "yy--yyy");
  EXPECT_EQ(SequenceCuts(skip.list({"C1", "C2"})).position(*skip["C2"]), 1u);
  EXPECT_EQ(SequenceCuts(skip.list({"C1", "C2"})).position(*skip["F"]), 2u);

  // A shortcut from the model input: only the first sequence is given it.
  Graph shortcut;
  testing::build_input_shortcut(&shortcut);  // I -> a -> b -> S [b, I] -> c
  EXPECT_EQ(allowed(shortcut.list({"a", "b", "S", "c"})), "y--yy");
  EXPECT_EQ(allowed({}), "y");
}

}  // namespace
}  // namespace lumeq
