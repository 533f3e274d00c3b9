/*
 * Checks text::format and the MappingStatus and MappingStatusGroup result types: how one failure
 * is worded, how statuses merge with +=, how a group gathers failures with add and renders them,
 * and that throw_exception, reached through MappingStatusBase, throws a std::runtime_error
 * carrying the derived type's text. Each test builds its statuses from the success and failure
 * factories, and fail is a short alias for the latter.
 */
#include "mapping/mapping_status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/text_format.h"

namespace lumeq {

// Lets gtest print statuses readably when an EXPECT_EQ on them fails. It lives in lumeq so
// argument-dependent lookup finds it.
void PrintTo(const MappingStatus& status, std::ostream* os) {
  *os << (status.failed ? "failed" : "ok") << " '" << status.layer_name << "' " << status.message;
}

namespace {

MappingStatus fail(const std::string& layer, const std::string& message) {
  return MappingStatus::failure(layer, message);
}

TEST(TextFormat, FillsPlaceholdersInOrder) {
  // Each {} is filled left to right with the next argument, and uint8_t prints as the number 200.
  // Unused placeholders stay literal and extra arguments are dropped.
  EXPECT_EQ(text::format("a {} b {} c", 1, "x"), "a 1 b x c");
  EXPECT_EQ(text::format("{}{}", uint8_t{200}, std::string("z")), "200z");
  EXPECT_EQ(text::format("left {} open {}", 5), "left 5 open {}");
  EXPECT_EQ(text::format("no placeholder", 5), "no placeholder");
  EXPECT_EQ(text::format("{}", "{}"), "{}");  // a value is never scanned again
}

TEST(MappingStatus, SuccessTexts) {
  const auto status = MappingStatus::success();
  EXPECT_FALSE(status.failed);
  EXPECT_EQ(status.message, "Success.");
  EXPECT_TRUE(status.layer_name.empty());
  EXPECT_EQ(status.to_string(), "Success.");

  const auto group = MappingStatusGroup::success();
  EXPECT_FALSE(group.failed);
  EXPECT_TRUE(group.statuses.empty());
  EXPECT_EQ(group.to_string(), "Success.");
}

// The "Cannot map layer '<name>'. " prefix appears only when the layer name is non-empty.
// component_message picks "is" for a count of 1 and "are" otherwise, so 2 needed and 1 available
// reads "2 are needed but 1 is available."
TEST(MappingStatus, Texts) {
  struct Case {
    MappingStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fail("conv", "Too wide."), "Cannot map layer 'conv'. Too wide."},
      {fail("", "Too wide."), "Too wide."},
      {MappingStatus::failure("d", MappingStatus::component_message("CNP2", 1, 3)),
       "Cannot map layer 'd'. Not enough hardware components of type CNP2 available. 1 is needed but 3 are "
       "available."},
      {fail("", MappingStatus::component_message("FNP3", 2, 1)),
       "Not enough hardware components of type FNP3 available. 2 are needed but 1 is available."},
      {fail("", MappingStatus::component_message("TNP_B", 0, 0)),
       "Not enough hardware components of type TNP_B available. 0 are needed but 0 are available."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.status.failed);
    EXPECT_EQ(c.status.to_string(), c.text);
  }
}

// The first failure takes over both layer and message. Successes merged later change nothing. A
// later failure appends its message after a space but keeps layer "a". Merging a status into
// itself yields "A A".
TEST(MappingStatus, MergeKeepsFirstLayerAndJoinsMessages) {
  auto status = MappingStatus::success();
  status += MappingStatus::success();
  EXPECT_FALSE(status.failed);
  EXPECT_EQ(status.message, "Success.");

  status += fail("a", "A");
  EXPECT_EQ(status, fail("a", "A"));
  status += MappingStatus::success();
  EXPECT_EQ(status, fail("a", "A"));
  status += fail("b", "B");
  EXPECT_EQ(status, fail("a", "A B"));

  auto self = fail("a", "A");
  self += self;
  EXPECT_EQ(self.message, "A A");
}

// add skips successes. It appends a failure only if no equal status (same layer and message) is
// already held, keeping arrival order.
TEST(MappingStatusGroup, AddKeepsFailuresOnceInOrder) {
  auto group = MappingStatusGroup::success();
  group.add(MappingStatus::success());
  EXPECT_FALSE(group.failed);
  EXPECT_TRUE(group.statuses.empty());

  group.add(fail("a", "x"));
  group.add(fail("a", "x"));
  group.add(fail("a", "y"));
  group.add(fail("b", "x"));
  ASSERT_TRUE(group.failed);
  EXPECT_EQ(group.statuses, (std::vector<MappingStatus>{fail("a", "x"), fail("a", "y"), fail("b", "x")}));
  EXPECT_EQ(group.message, "Success.");  // add never touches the group's own message
}

// No statuses renders "Success." and one renders that status alone. Several render a header naming
// the first status's layer, even an empty one, then a "\n  * " line per status, prefixed "Layer
// 'x': " only when named.
TEST(MappingStatusGroup, TextsForNoneOneAndSeveralStatuses) {
  struct Case {
    std::vector<MappingStatus> statuses;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "Success."},
      {{fail("a", "x")}, "Cannot map layer 'a'. x"},
      {{fail("", "x")}, "x"},
      {{fail("a", "x"), fail("b", "y")}, "Cannot map layer 'a':\n  * Layer 'a': x\n  * Layer 'b': y"},
      {{fail("a", "x"), fail("", "general"), fail("c", "z")},
       "Cannot map layer 'a':\n  * Layer 'a': x\n  * general\n  * Layer 'c': z"},
      {{fail("", "g"), fail("b", "y")}, "Cannot map layer '':\n  * g\n  * Layer 'b': y"},
  };
  for (const auto& c : cases) {
    auto group = MappingStatusGroup::success();
    for (const auto& status : c.statuses) {
      group.add(status);
    }
    EXPECT_EQ(group.to_string(), c.text);
  }
}

// Unlike add, += on groups appends every status without removing duplicates. It takes the message
// only from the first failed group, replacing "Success.". Merging a group into itself doubles 2
// statuses to 4.
TEST(MappingStatusGroup, MergeTakesMessageOnceAndAppendsEverything) {
  auto failed_group = MappingStatusGroup::success();
  failed_group.message = "first";
  failed_group.add(fail("a", "x"));

  auto group = MappingStatusGroup::success();
  auto ignored = MappingStatusGroup::success();
  ignored.statuses.push_back(fail("z", "never"));  // a group that has not failed is ignored whole
  group += ignored;
  EXPECT_FALSE(group.failed);
  EXPECT_TRUE(group.statuses.empty());

  group += failed_group;
  EXPECT_TRUE(group.failed);
  EXPECT_EQ(group.message, "first");

  auto second = failed_group;
  second.message = "second";
  group += second;  // no duplicate test here
  EXPECT_EQ(group.message, "first");
  EXPECT_EQ(group.statuses, (std::vector<MappingStatus>{fail("a", "x"), fail("a", "x")}));

  group += group;
  EXPECT_EQ(group.statuses.size(), 4u);
}

// A failed group with no statuses renders its adopted message instead of "Success.".
TEST(MappingStatusGroup, EmptyFailedGroupPrintsItsMessage) {
  auto inner = MappingStatusGroup::success();
  inner.failed = true;
  inner.message = "Requested backend failed.";
  auto group = MappingStatusGroup::success();
  group += inner;
  EXPECT_EQ(group.to_string(), "Requested backend failed.");
}

TEST(MappingStatus, ThrowExceptionCarriesTheMostDerivedText) {
  auto group = MappingStatusGroup::success();
  group.add(fail("a", "x"));
  group.add(fail("b", "y"));
  // Called through the base reference, throw_exception still uses the group's multi-line text.
  const MappingStatusBase<MappingStatusGroup>& base = group;
  try {
    base.throw_exception();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), group.to_string());
  }
  EXPECT_THROW(
      {
        try {
          fail("a", "x").throw_exception();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "Cannot map layer 'a'. x");
          // Rethrown so EXPECT_THROW also confirms the exception type.
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace lumeq
