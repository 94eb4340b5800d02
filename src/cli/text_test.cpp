/*
 * Checks the quoting styles and case folding against exact bytes, including control characters,
 * broken UTF-8 and letters beyond ASCII.
 */
#include "cli/text.h"

#include <gtest/gtest.h>

namespace tavo::cli {
namespace {

// Most expected values are raw strings, so they read just as the operator sees them. The row that
// starts with a zero byte gives its length, because a plain literal would end there.
TEST(QuoteTest, EscapesLikeTheOperatorExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"stat", R"("stat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},             // invalid bytes one by one
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                             // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, RuneUsesSingleQuotes) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x01), R"('\x01')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  // A negative value is replaced by U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(QuoteRune(-1), "'\xef\xbf\xbd'");
}

TEST(QuoteTest, BackquoteFallsBackToQuotes) {
  EXPECT_EQ(Backquote("nothing"), "`nothing`");
  // An empty word stays visible as a pair of back-quotes.
  EXPECT_EQ(Backquote(""), "``");
  EXPECT_EQ(Backquote("a\tb"), "`a\tb`");
  EXPECT_EQ(Backquote("a`b"), R"("a`b")");
  EXPECT_EQ(Backquote("a\nb"), R"("a\nb")");
  EXPECT_EQ(Backquote("\xff"), R"("\xff")");
  EXPECT_EQ(BackquoteList({}), "[]");
  // The style is chosen per word, so one list can hold both kinds of quotes.
  EXPECT_EQ(BackquoteList({"foo", "b`r"}), "[`foo` \"b`r\"]");
}

TEST(ToLowerTest, FoldsLettersOnly) {
  EXPECT_EQ(ToLower("StAtUs-42_X"), "status-42_x");
  // The bytes c3 84 are U+00C4; adding 0x20 gives U+00E4, which is c3 a4.
  EXPECT_EQ(ToLower("\xc3\x84\xc3\x97"), "\xc3\xa4\xc3\x97");  // Ä becomes ä, × stays
  EXPECT_EQ(ToLower("\xd0\x96"), "\xd0\xb6");                  // Cyrillic Ж
  // The broken byte forces the decoding path, and the A before it must still be folded there.
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace tavo::cli
