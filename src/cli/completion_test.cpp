/*
 * Checks which candidates completion offers on a small command tree, and that the generated
 * scripts carry the right request word and program name. The candidate tests build the tree anew,
 * run CompletionCandidates on it and compare either the values alone or a whole candidate. The
 * script tests only search the generated text; no shell is started.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include "cli/run.h"

namespace tavo::cli {
namespace {

// Covers the cases the table needs: two names sharing the prefix "st", flags with and without a
// shorthand, string and boolean flags, and a hidden command.
std::unique_ptr<Command> sampleTree() {
  auto root = std::make_unique<Command>("my-app");
  auto leaf = [](const char* name, const char* shortText) {
    auto c = std::make_unique<Command>(name);
    c->SetShort(shortText).SetAction([](const Invocation&) { return 0; });
    return c;
  };
  root->AddCommand(leaf("status", "Show status"));
  // The tab in the short text is deliberate: DescriptionsAreOneLine expects it to come out as a
  // space.
  Command& update = root->AddCommand(leaf("update", "Update\tit"));
  update.Flags().AddString("version", '\0', "latest", "Version to get");
  update.Flags().AddString("channel", 'c', "", "Channel");
  update.Flags().AddBool("force", 'f', false, "No questions");
  root->AddCommand(leaf("start", "Start it"));
  root->AddCommand(leaf("hidden", "Hidden")).SetHidden(true);
  // The expected `completion` and `help` entries are not among the commands added above, so they
  // have to come from this call.
  AddDefaultCommands(*root, {"__complete"});
  return root;
}

std::vector<std::string> values(const std::vector<Candidate>& candidates) {
  std::vector<std::string> v;
  for (const auto& c : candidates) v.push_back(c.value);
  return v;
}

// In {"update", "--force", "-c", "x"} the "x" is the value of -c, so --force and --channel both
// count as given and only --help and --version remain. After "--version" alone the next word would
// be its value, so even "--" yields nothing.
TEST(CompletionCandidatesTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    std::string current;
    V want;
  } cases[] = {
      {{}, "", {"completion", "help", "start", "status", "update"}},
      {{}, "st", {"start", "status"}},
      {{}, "h", {"help"}},
      {{}, "__", {}},  // hidden commands stay hidden
      {{}, "-", {"--help", "-h"}},
      {{"update"}, "--", {"--channel", "--force", "--help", "--version"}},
      {{"update"}, "-", {"--channel", "-c", "--force", "-f", "--help", "-h", "--version"}},
      {{"update", "--force", "-c", "x"}, "--", {"--help", "--version"}},
      {{"update", "--version"}, "", {}},  // a value is expected
      {{"update", "--version"}, "--", {}},
      {{"update", "--version=v1"}, "--", {"--channel", "--force", "--help"}},
      {{"update"}, "", {}},
      {{"bogus"}, "", {}},
      {{"completion"}, "", {"bash", "fish", "powershell", "zsh"}},
      {{"completion", "bash"}, "-", {"--help", "-h", "--no-descriptions"}},
      {{"help"}, "up", {"update"}},
      {{"help", "completion"}, "z", {"zsh"}},
      {{"help", "nothing"}, "", {}},
  };
  for (const auto& c : cases) {
    // A new tree for each case, because CompletionCandidates may declare the help flag on the
    // command it reaches, and one case must not affect the next.
    auto root = sampleTree();
    EXPECT_EQ(values(CompletionCandidates(*root, c.words, c.current)), c.want)
        << ::testing::PrintToString(c.words) << " + " << c.current;
  }
}

// A tab separates candidate from description in the answer and a newline ends the line, so neither
// may survive inside a description.
TEST(CompletionCandidatesTest, DescriptionsAreOneLine) {
  auto root = sampleTree();
  auto got = CompletionCandidates(*root, {}, "u");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Candidate{"update", "Update it"}));
}

TEST(CompletionScriptTest, NamesTheProgramAndRequest) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string withDesc = CompletionScript(shell, "my-app", true);
    std::string noDesc = CompletionScript(shell, "my-app", false);
    // The trailing space tells the two request words apart, since "__complete" is also the start
    // of "__completeNoDesc".
    EXPECT_NE(withDesc.find("__complete "), std::string::npos) << shell;
    EXPECT_EQ(withDesc.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(noDesc.find("__completeNoDesc "), std::string::npos) << shell;
    for (const char* placeholder : {"@NAME@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(withDesc.find(placeholder), std::string::npos) << shell;
    }
  }
  // The function name takes the underscore form while the command being completed keeps its
  // hyphen.
  EXPECT_NE(CompletionScript("bash", "my-app", true).find("complete -F _my_app_complete my-app"),
            std::string::npos);
  EXPECT_EQ(CompletionScript("tcsh", "my-app", true), "");
}

}  // namespace
}  // namespace tavo::cli
