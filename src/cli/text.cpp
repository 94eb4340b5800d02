/*
 * Makes typed words fit for messages and for comparison. The functions walk the text one decoded
 * code point at a time, with a negative result marking invalid UTF-8. Quote and QuoteRune share
 * appendEscapedRune, and Backquote hands over to Quote as soon as its plain form would be
 * ambiguous.
 */
#include "cli/text.h"

#include <algorithm>

#include "base/escape.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace tavo::cli {
namespace {

bool isPrintable(int r) { return r < 0x80 ? (r >= 0x20 && r < 0x7F) : base::IsPrintableRune(r); }

// Appends one valid code point with the escapes shared by Quote and
// QuoteRune; `quote` is the delimiter that needs a backslash.
void appendEscapedRune(std::string& out, int r, char quote) {
  // Comes before the printable test, because both characters are printable and would be copied
  // without their backslash.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    base::AppendRune(out, r);
    return;
  }
  if (const char letter = base::EscapeLetter(r)) {
    out += '\\';
    out += letter;
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    base::AppendHex(out, static_cast<unsigned>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    base::AppendHex(out, static_cast<unsigned>(r), 4);
  } else {
    out += "\\U";
    base::AppendHex(out, static_cast<unsigned>(r), 8);
  }
}

}  // namespace

namespace {

int lowerRune(int r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;     // Latin-1
  // The value left out is a gap in the Greek capitals, not a letter.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;                // Cyrillic
  // This block lies further from its small letters than the one above: 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

}  // namespace

std::string ToLower(std::string_view s) {
  // Pure ASCII needs no decoding, as each byte is a code point; a single higher byte sends the
  // whole string through the decoder.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out += static_cast<char>(lowerRune(c));
    return out;
  }
  while (!s.empty()) {
    size_t len = 1;
    int r = base::DecodeRune(s, len);
    base::AppendRune(out, r < 0 ? 0xFFFD : lowerRune(r));
    s.remove_prefix(len);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    size_t len = 1;
    int r = base::DecodeRune(s, len);
    if (r < 0) {
      out += "\\x";
      // Shows the raw byte, so 0xff prints as \xff and is not replaced.
      base::AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r, '"');
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string QuoteRune(int r) {
  // Surrogates and values outside the code range are replaced first, since appendEscapedRune
  // expects a valid code point.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string Backquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int r = base::DecodeRune(s.substr(i), len);
    bool control = r < 0x20 && r != '\t';
    // One such character sends the whole word to Quote, so a word never mixes the two styles.
    if (r < 0 || control || r == '`' || r == 0x7F || r == 0xFEFF) return Quote(s);
    i += len;
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

std::string BackquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += Backquote(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace tavo::cli
