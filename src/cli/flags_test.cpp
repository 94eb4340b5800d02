/*
 * Checks the parser's results, its exact error wording and the layout of the flag table. The two
 * table-driven tests parse each word list with a new set from sampleFlags, then compare the
 * positional words and flag values or the error message. Error texts and the table are compared in
 * full, so a change of wording or spacing in the code must be made here as well.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace tavo::cli {
namespace {

// A set like a command's at parse time: one string flag with a default and
// a shorthand, one without, and the booleans -h/--help and -v/--verbose.
FlagSet sampleFlags() {
  FlagSet flags;
  flags.AddString("version", '\0', "latest", "Version to download");
  flags.AddString("output", 'o', "", "Where to write");
  flags.AddBool("help", 'h', false, "help for app");
  flags.AddBool("verbose", 'v', false, "Say more");
  return flags;
}

// The expected state after parsing `words`. A flag that the words don't mention must keep its
// default, so most cases list "latest" for version.
struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::string version, output;
  bool help, verbose;
};

TEST(FlagParseTest, ValuesAndPositionalWords) {
  // "-ofile2" after "-o f" shows that the last value wins, and "--version=" that an explicit empty
  // value replaces the default instead of restoring it. In "-vo out" the group ends at o, which
  // then takes the next word. The last case shows "--help" being used up as a value, so help stays
  // false.
  const ParseCase cases[] = {
      {{}, {}, "latest", "", false, false},
      {{"a", "--version", "v1.2.3", "b"}, {"a", "b"}, "v1.2.3", "", false, false},
      {{"--version=v2", "--version=", "x"}, {"x"}, "", "", false, false},
      {{"--version=a=b"}, {}, "a=b", "", false, false},
      {{"-o", "f", "-ofile2"}, {}, "latest", "file2", false, false},
      {{"-o=x"}, {}, "latest", "x", false, false},
      {{"-hv"}, {}, "latest", "", true, true},
      {{"-vo", "out"}, {}, "latest", "out", false, true},
      {{"-voout"}, {}, "latest", "out", false, true},
      {{"--help=false", "-v=0"}, {}, "latest", "", false, false},
      {{"--help=T", "--verbose=1"}, {}, "latest", "", true, true},
      {{"-", "", "x"}, {"-", "", "x"}, "latest", "", false, false},
      {{"a", "--", "--help", "-v", "--"}, {"a", "--help", "-v", "--"}, "latest", "", false, false},
      {{"--version", "--help"}, {}, "--help", "", false, false},
  };
  for (const auto& c : cases) {
    // Parsed values stay in a set, so sharing one would let a case see what an earlier case had
    // set.
    FlagSet flags = sampleFlags();
    auto parsed = flags.Parse(c.words);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
    // words after an error.
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(c.words) << ": "
                             << parsed.error().Message();
    EXPECT_EQ(*parsed, c.positional) << ::testing::PrintToString(c.words);
    EXPECT_EQ(flags.GetString("version"), c.version) << ::testing::PrintToString(c.words);
    EXPECT_EQ(flags.GetString("output"), c.output) << ::testing::PrintToString(c.words);
    EXPECT_EQ(flags.GetBool("help"), c.help) << ::testing::PrintToString(c.words);
    EXPECT_EQ(flags.GetBool("verbose"), c.verbose) << ::testing::PrintToString(c.words);
  }
}

TEST(FlagParseTest, ErrorTexts) {
  // In "-h\xc3\xb6" the h is accepted and the two-byte letter after it is named whole; the lone
  // byte \xff is not valid UTF-8 and appears as the replacement character U+FFFD. In "-vo" the o
  // has neither the rest of the group nor a next word to take. The value "q" with its quotes shows
  // up escaped twice, once in the message of set and once in that of ParseBool.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, "flag needs an argument: --version"},
      {{"x", "--bogus", "y"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"-h\xc3\xb6"}, "unknown shorthand flag: '\xc3\xb6' in -h\xc3\xb6"},
      {{"-\xff"}, "unknown shorthand flag: '\xef\xbf\xbd' in -\xff"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -vo"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--help=yes"},
       R"(invalid argument "yes" for "-h, --help" flag: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"-v=\"q\""},
       R"(invalid argument "\"q\"" for "-v, --verbose" flag: strconv.ParseBool: parsing "\"q\"": invalid syntax)"},
  };
  for (const auto& [words, want] : cases) {
    FlagSet flags = sampleFlags();
    auto parsed = flags.Parse(words);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(words);
    EXPECT_EQ(parsed.error().Message(), want);
  }
}

// The flag has no shorthand, so the quoted name must not start with "-x, ".
TEST(FlagParseTest, BooleanWithoutShorthandNamesLongFormOnly) {
  FlagSet flags;
  flags.AddBool("no-descriptions", '\0', false, "disable completion descriptions");
  auto parsed = flags.Parse({"--no-descriptions=maybe"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(
      parsed.error().Message(),
      R"(invalid argument "maybe" for "--no-descriptions" flag: strconv.ParseBool: parsing "maybe": invalid syntax)");
}

TEST(FlagUsagesTest, AlignsDescriptionsThreeColumnsAfterLongestLeftPart) {
  FlagSet flags = sampleFlags();
  // Hidden through the reference that the declaration returns, so this flag must leave no line in
  // the table.
  flags.AddString("secret", 's', "", "Never shown").hidden = true;
  // A boolean shows its default only when it is true, unlike help and verbose.
  flags.AddBool("on", '\0', true, "Starts on");
  // The second line has to begin in the description column, 25 characters in.
  flags.AddString("multi", '\0', "", "First line\nsecond line");
  EXPECT_EQ(flags.Usages(),
            "  -h, --help             help for app\n"
            "      --multi string     First line\n"
            "                         second line\n"
            "      --on               Starts on (default true)\n"
            "  -o, --output string    Where to write\n"
            "  -v, --verbose          Say more\n"
            "      --version string   Version to download (default \"latest\")\n");
  // With nothing to list, the result is an empty string and not a blank line.
  FlagSet none;
  EXPECT_FALSE(none.HasVisible());
  EXPECT_EQ(none.Usages(), "");
}

}  // namespace
}  // namespace tavo::cli
