/*
 * Checks the edit distance on its own, then the choice, order and formatting of suggestions on a
 * small tree.
 */
#include "cli/suggest.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace tavo::cli {
namespace {

TEST(LevenshteinTest, CountsEdits) {
  EXPECT_EQ(Levenshtein("", ""), 0u);
  EXPECT_EQ(Levenshtein("", "abc"), 3u);
  EXPECT_EQ(Levenshtein("stat", "start"), 1u);
  EXPECT_EQ(Levenshtein("stat", "stop"), 2u);
  EXPECT_EQ(Levenshtein("stat", "status"), 2u);
  // Deleting the u of "status", then changing the last two letters "ts" to "rt", makes 3 edits,
  // one more than the default limit.
  EXPECT_EQ(Levenshtein("status", "start"), 3u);
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3u);
}

void addChild(Command& parent, const char* name, bool runnable = true, bool hidden = false) {
  auto child = std::make_unique<Command>(name);
  if (runnable) child->SetAction([](const Invocation&) { return 0; });
  child->SetHidden(hidden);
  parent.AddCommand(std::move(child));
}

TEST(SuggestionsTest, RegistrationOrderAndCandidateRules) {
  Command root("app");
  addChild(root, "stop");
  addChild(root, "status");
  addChild(root, "start");
  addChild(root, "stash", true, /*hidden=*/true);
  addChild(root, "help");
  addChild(root, "stub", /*runnable=*/false);  // no action, no children: not a candidate
  Command& group = root.AddCommand(std::make_unique<Command>("stx"));
  addChild(group, "inner");  // a group with a runnable child is a candidate
  addChild(root, "Stage");

  using V = std::vector<std::string>;
  // stx and Stage are each 2 edits away, and stop is too; the hidden stash and the stub without an
  // action are left out though they are as close.
  EXPECT_EQ(SuggestionsFor(root, "stat"), (V{"stop", "status", "start", "stx", "Stage"}));
  EXPECT_EQ(SuggestionsFor(root, "s"), (V{"stop", "status", "start", "stx", "Stage"}));
  // Only status matches in lower case: start is 3 edits away and stop is 4.
  EXPECT_EQ(SuggestionsFor(root, "Status"), (V{"status"}));
  // The comparison ignores case, but the name is returned as it was registered.
  EXPECT_EQ(SuggestionsFor(root, "STAGEX"), (V{"Stage"}));
  // help is a child of the root and begins with "hel", yet it is not offered.
  EXPECT_EQ(SuggestionsFor(root, "hel"), V{});
  EXPECT_EQ(SuggestionsFor(root, "xyzzy"), V{});

  EXPECT_EQ(SuggestionBlock(root, "Status"), "\n\nDid you mean this?\n\tstatus\n");
  EXPECT_EQ(SuggestionBlock(root, "xyzzy"), "");
}

}  // namespace
}  // namespace tavo::cli
