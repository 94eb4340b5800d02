/*
 * Converts between UTF-8 bytes and code points and classifies the code points. DecodeRune reports
 * bad input as -1, a value that both classifiers answer with false, so callers can pass its result
 * straight on. TrimSpace relies on this: it decodes forwards from the front and finds the last
 * sequence by stepping backwards from the end.
 */
#include "base/utf8.h"

namespace tavo::base {

int DecodeRune(std::string_view s, size_t& len) {
  len = 1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = b(0);
  if (c < 0x80) return static_cast<int>(c);
  size_t n;
  int r;
  int min;
  // C0 and C1 are left out because they could only begin overlong forms, and bytes above F4 would
  // pass U+10FFFF. A stray continuation byte (80 to BF) also ends in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. E2 82 AC starts with r = 2, then gives 0x82, then
    // 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and ED A0 80 decodes to the surrogate U+D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

void AppendRune(std::string& out, int r) {
  auto u = static_cast<unsigned>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

bool IsPrintableRune(int r) {
  struct Range {
    int lo, hi;
  };
  // Code points outside ASCII that are not printable: controls, spaces,
  // separators, format characters, private use and non-characters.
  static constexpr Range kNotPrintable[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
      {0xF0000, 0x10FFFF},
  };
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const Range& g : kNotPrintable) {
    // The ranges must stay sorted and disjoint: the first one that starts above r proves that r
    // lies in a gap, which ends the search.
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

bool IsSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && IsSpaceRune(DecodeRune(s, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as a sequence has no more than four bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = s.substr(start);
    // The length check demands that one sequence fills the whole tail. A space followed by a stray
    // 0x80 decodes as a space of length 1 in a tail of 2, so trimming stops there.
    if (!IsSpaceRune(DecodeRune(last, len)) || len != last.size()) break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace tavo::base
