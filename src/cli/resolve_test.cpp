/*
 * Checks the command reached, the stray word and the words left over, with flags before the
 * command word and with "--".
 */
#include "cli/resolve.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavo::cli {
namespace {

TEST(ResolveTest, ReportsTheStrayWord) {
  Command root("app");
  root.AddCommand(std::make_unique<Command>("x"));
  // The undeclared -p passes over the first x as its value, which makes y the stray word.
  Resolution r = Resolve(root, {"-p", "x", "y", "--", "x"});
  EXPECT_EQ(r.command, &root);
  EXPECT_EQ(r.strayWord, "y");
  EXPECT_EQ(r.words, (std::vector<std::string>{"-p", "x", "y", "--", "x"}));

  r = Resolve(root, {"--flag=1", "x", "y"});
  EXPECT_EQ(r.command->Name(), "x");
  EXPECT_EQ(r.strayWord, "y");
  EXPECT_EQ(r.words, (std::vector<std::string>{"--flag=1", "y"}));

  r = Resolve(root, {"--", "x"});
  EXPECT_EQ(r.command, &root);
  EXPECT_FALSE(r.strayWord.has_value());
}

}  // namespace
}  // namespace tavo::cli
