#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tavo::base {
namespace {

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  https://h:1/api  ", "https://h:1/api"},
      {"a b", "a b"},
      {"\xc2\xa0value\xe3\x80\x80", "value"},  // no-break and ideographic space
      {"\xe2\x80\x83x\xe2\x80\xa9\r\n", "x"},  // em space, paragraph separator
      {"x\xc2", "x\xc2"},                      // cut-off sequence stays
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // zero-width space is no space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace tavo::base
