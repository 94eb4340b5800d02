// The strict decoder. It walks the text once, keeps its own stack of open
// containers instead of recursing (so no input can exhaust the thread's
// stack), and builds strings by appending whole runs of plain bytes.

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/escape.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/raw.h"

namespace tavo::json {
namespace {

using base::Error;

constexpr char ReplacementChar[] = "\xEF\xBF\xBD";

// Bytes that can be copied into a string value as they are: printable ASCII
// and DEL, but not the quote that ends the string or the escape backslash.
constexpr std::array<bool, 256> plainStringBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> PlainStringByte = plainStringBytes();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as it appears in error messages: 'x', '\'', '\n', '\x01', '\xef'.
std::string quoteByte(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (const char letter = base::EscapeLetter(c)) {
    out += '\\';
    out += letter;
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    base::AppendHex(out, c, 2);
  }
  out += '\'';
  return out;
}

// Whether an out-of-range number text is too small (it rounds to zero)
// rather than too large: the decimal exponent of its first significant
// digit decides. `num` has already passed the number grammar.
bool isUnderflow(std::string_view num) {
  size_t i = num[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  while (i < num.size() && isDigit(num[i])) ++i;
  const size_t intLen = i - intStart;
  int64_t lead = 0;
  if (num[intStart] != '0') {
    lead = static_cast<int64_t>(intLen) - 1;
  } else {
    lead = 0;
    if (i < num.size() && num[i] == '.') {
      size_t j = i + 1;
      while (j < num.size() && num[j] == '0') ++j;
      if (j == num.size() || !isDigit(num[j])) return true;  // all zeros
      lead = -static_cast<int64_t>(j - i);
    }
  }
  while (i < num.size() && num[i] != 'e' && num[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < num.size()) {
    ++i;
    const bool negative = num[i] == '-';
    if (num[i] == '-' || num[i] == '+') ++i;
    for (; i < num.size(); ++i) {
      if (exp < 1'000'000'000'000) exp = exp * 10 + (num[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp < 0;
}

// The character a one-letter escape stands for ("\\n" is a line feed);
// NUL for a letter that is no escape ("\\u" is read apart).
char simpleEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

// One open array or object while decoding.
struct Frame {
  explicit Frame(bool obj) : isObject(obj) {}
  bool isObject;
  Array array;
  Object object;
  std::string key;  // the key whose value is being decoded
};

class Decoder {
 public:
  // With `members` set, the members of a top-level object go there, in
  // document order and with duplicates, instead of into the tree. Without
  // `build`, the text is only checked: nothing is kept of its values.
  Decoder(std::string_view text, std::vector<Member>* members, bool build = true)
      : s_(text), members_(members), build_(build) {}

  base::Result<Value> Run();

 private:
  bool parseTree(Value& out);
  bool openContainer(std::vector<Frame>& stack, Value& done, bool& closedAtOnce);
  void addToFrame(std::vector<Frame>& stack, Value value);
  bool parseKey(std::string& key);
  bool parseScalar(Value& out);
  bool parseLiteral(std::string_view word, Value value, Value& out);
  bool parseNumber(Value& out);
  bool skipDigits(const char* context);
  bool parseString(std::string& out);
  bool parseEscape(std::string& out);
  bool parseUnicodeEscape(std::string& out);
  bool parseHex4(uint32_t& cp);

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }

  bool fail(std::string message) {
    message += " at offset ";
    message += std::to_string(pos_);
    err_.emplace(std::move(message));
    return false;
  }
  bool unexpectedEnd() { return fail("unexpected end of JSON input"); }
  bool invalidChar(std::string_view context) {
    if (atEnd()) return unexpectedEnd();
    std::string msg = "invalid character ";
    msg += quoteByte(static_cast<unsigned char>(s_[pos_]));
    msg += ' ';
    msg += context;
    return fail(std::move(msg));
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Member>* members_;
  const bool build_;
  std::optional<Error> err_;
};

base::Result<Value> Decoder::Run() {
  skipSpace();
  if (atEnd()) return Error("unexpected end of JSON input");
  Value v;
  if (!parseTree(v)) return *err_;
  skipSpace();
  if (!atEnd()) {
    invalidChar("after top-level value");
    return *err_;
  }
  return v;
}

// Decodes one value, containers included, without recursion.
bool Decoder::parseTree(Value& out) {
  std::vector<Frame> stack;
  Value value;
  for (;;) {
    // The start of a value: a scalar, an empty container, or a container
    // whose first member or element follows.
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (s_[pos_] == '{' || s_[pos_] == '[') {
      bool closedAtOnce = false;
      if (!openContainer(stack, value, closedAtOnce)) return false;
      if (!closedAtOnce) continue;
    } else if (!parseScalar(value)) {
      return false;
    }
    // Hand the finished value to the open containers, closing those that end.
    for (;;) {
      if (stack.empty()) {
        out = std::move(value);
        return true;
      }
      addToFrame(stack, std::move(value));
      Frame& f = stack.back();
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (s_[pos_] == ',') {
        ++pos_;
        if (f.isObject && !parseKey(f.key)) return false;
        break;
      }
      if (s_[pos_] != (f.isObject ? '}' : ']')) {
        return invalidChar(f.isObject ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      if (f.isObject) {
        value = Value(std::move(f.object));
      } else {
        value = Value(std::move(f.array));
      }
      stack.pop_back();
    }
  }
}

// At "{" or "[": an empty container becomes `done` at once; otherwise a
// frame is pushed and, for an object, its first key is read.
bool Decoder::openContainer(std::vector<Frame>& stack, Value& done, bool& closedAtOnce) {
  const bool isObject = s_[pos_] == '{';
  if (stack.size() >= MaxNestingDepth) {
    return fail("exceeded max nesting depth of " + std::to_string(MaxNestingDepth));
  }
  ++pos_;
  skipSpace();
  if (!atEnd() && s_[pos_] == (isObject ? '}' : ']')) {
    ++pos_;
    done = isObject ? Value(Object{}) : Value(Array{});
    closedAtOnce = true;
    return true;
  }
  stack.emplace_back(isObject);
  return !isObject || parseKey(stack.back().key);
}

void Decoder::addToFrame(std::vector<Frame>& stack, Value value) {
  Frame& f = stack.back();
  if (!build_) {
    // Checking only: the finished value is dropped here, so at most one
    // scalar is held at a time.
  } else if (!f.isObject) {
    f.array.push_back(std::move(value));
  } else if (members_ != nullptr && stack.size() == 1) {
    members_->emplace_back(std::move(f.key), std::move(value));
  } else {
    // The last occurrence of a key wins.
    f.object.insert_or_assign(std::move(f.key), std::move(value));
  }
  f.key.clear();
}

// A member's key and the ":" after it.
bool Decoder::parseKey(std::string& key) {
  skipSpace();
  if (atEnd() || s_[pos_] != '"') return invalidChar("looking for beginning of object key string");
  if (!parseString(key)) return false;
  skipSpace();
  if (atEnd() || s_[pos_] != ':') return invalidChar("after object key");
  ++pos_;
  return true;
}

bool Decoder::parseScalar(Value& out) {
  const char c = s_[pos_];
  if (c == '"') {
    std::string str;
    if (!parseString(str)) return false;
    out = Value(std::move(str));
    return true;
  }
  if (c == '-' || isDigit(c)) return parseNumber(out);
  if (c == 't') return parseLiteral("true", Value(true), out);
  if (c == 'f') return parseLiteral("false", Value(false), out);
  if (c == 'n') return parseLiteral("null", Value(), out);
  return invalidChar("looking for beginning of value");
}

bool Decoder::parseLiteral(std::string_view word, Value value, Value& out) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (atEnd() || s_[pos_] != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return invalidChar(context);
    }
  }
  out = std::move(value);
  return true;
}

bool Decoder::skipDigits(const char* context) {
  if (atEnd() || !isDigit(s_[pos_])) return invalidChar(context);
  while (!atEnd() && isDigit(s_[pos_])) ++pos_;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, read as the nearest double.
bool Decoder::parseNumber(Value& out) {
  const size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (!atEnd() && s_[pos_] == '0') {
    ++pos_;
  } else if (!skipDigits("in numeric literal")) {
    return false;
  }
  if (!atEnd() && s_[pos_] == '.') {
    ++pos_;
    if (!skipDigits("after decimal point in numeric literal")) return false;
  }
  if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!skipDigits("in exponent of numeric literal")) return false;
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    if (!isUnderflow(text)) {
      std::string msg = "number ";
      msg += text.size() <= 40 ? text : std::string(text.substr(0, 37)) + "...";
      msg += " out of range of a 64-bit float";
      pos_ = start;
      return fail(std::move(msg));
    }
    d = text[0] == '-' ? -0.0 : 0.0;
  }
  out = Value(d);
  return true;
}

// A string value from its opening quote; escapes are resolved and invalid
// UTF-8 is replaced byte by byte with U+FFFD.
bool Decoder::parseString(std::string& out) {
  out.clear();
  ++pos_;
  size_t runStart = pos_;
  const size_t n = s_.size();
  for (;;) {
    while (pos_ < n && PlainStringByte[static_cast<unsigned char>(s_[pos_])]) ++pos_;
    if (pos_ == n) return unexpectedEnd();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      if (build_) out.append(s_.data() + runStart, pos_ - runStart);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (build_) out.append(s_.data() + runStart, pos_ - runStart);
      if (!parseEscape(out)) return false;
      if (!build_) out.clear();  // an escape adds a few bytes at most
      runStart = pos_;
      continue;
    }
    if (c < 0x20) return invalidChar("in string literal");
    if (size_t len = 0; base::DecodeRune(s_.substr(pos_), len) >= 0) {
      pos_ += len;  // valid multi-byte character: part of the run
      continue;
    }
    if (build_) {
      out.append(s_.data() + runStart, pos_ - runStart);
      out += ReplacementChar;
    }
    ++pos_;
    runStart = pos_;
  }
}

// At a backslash inside a string.
bool Decoder::parseEscape(std::string& out) {
  ++pos_;
  if (atEnd()) return unexpectedEnd();
  const char c = s_[pos_];
  if (c == 'u') {
    ++pos_;
    return parseUnicodeEscape(out);
  }
  const char plain = simpleEscape(c);
  if (plain == '\0') return invalidChar("in string escape code");
  out += plain;
  ++pos_;
  return true;
}

// After "\u": four hex digits, and for a high surrogate the low one that
// may follow. A surrogate that does not pair is replaced.
bool Decoder::parseUnicodeEscape(std::string& out) {
  uint32_t cp = 0;
  if (!parseHex4(cp)) return false;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate pairs only with an immediately following low
    // surrogate escape; otherwise it stands alone and is replaced.
    uint32_t low = 0;
    if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const size_t save = pos_;
      pos_ += 2;
      if (parseHex4(low) && low >= 0xDC00 && low < 0xE000) {
        base::AppendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      err_.reset();
      pos_ = save;
    }
    out += ReplacementChar;
    return true;
  }
  if (cp >= 0xDC00 && cp < 0xE000) {
    out += ReplacementChar;
    return true;
  }
  base::AppendRune(out, cp);
  return true;
}

bool Decoder::parseHex4(uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (atEnd()) return unexpectedEnd();
    const int h = hexValue(s_[pos_]);
    if (h < 0) return invalidChar("in \\u hexadecimal character escape");
    cp = cp << 4 | static_cast<uint32_t>(h);
  }
  return true;
}

}  // namespace

base::Result<Value> Decode(std::string_view text) { return Decoder(text, nullptr).Run(); }

base::Status Validate(std::string_view text) {
  auto v = Decoder(text, nullptr, /*build=*/false).Run();
  if (!v.ok()) return v.error();
  return base::Ok();
}

base::Result<std::vector<Member>> DecodeMembers(std::string_view text) {
  if (auto top = ReadObjectText(text); !top.ok()) return top.error();
  std::vector<Member> members;
  auto v = Decoder(text, &members).Run();
  if (!v.ok()) return v.error();
  return members;
}

}  // namespace tavo::json
