#include "json/raw.h"

#include "base/utf8.h"

namespace tavo::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// Past the white space and the one comma that may lie between members or
// elements.
std::size_t skipSeparator(std::string_view text, std::size_t pos) {
  pos = skipSpace(text, pos);
  return pos < text.size() && text[pos] == ',' ? skipSpace(text, pos + 1) : pos;
}

// The end of the string literal whose opening quote is at `pos`.
std::size_t skipString(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// The end of the container whose opening bracket is at `pos`.
std::size_t skipContainer(std::string_view text, std::size_t pos) {
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skipString(text, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return pos;
    }
  }
  return text.size();
}

std::string_view kindName(RawValue::Kind k) {
  switch (k) {
    case RawValue::Kind::Null:
      return "null";
    case RawValue::Kind::Bool:
      return "boolean";
    case RawValue::Kind::Number:
      return "number";
    case RawValue::Kind::String:
      return "string";
    case RawValue::Kind::Array:
      return "array";
    default:
      return "object";
  }
}

}  // namespace

base::Result<RawValue> ReadObjectText(std::string_view text) {
  if (auto st = Validate(text); !st.ok()) return st.error();
  const RawValue top(text);
  if (top.kind() == RawValue::Kind::Null || top.IsObject()) return top;
  std::string msg = "expected an object at top level, found ";
  msg += kindName(top.kind());
  msg += " at offset ";
  msg += std::to_string(text.find_first_not_of(" \t\n\r"));
  return base::Error(std::move(msg));
}

std::size_t SkipValue(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  const char c = text[pos];
  if (c == '"') return skipString(text, pos);
  if (c == '{' || c == '[') return skipContainer(text, pos);
  while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != ']' &&
         text[pos] != '}') {
    ++pos;
  }
  return pos;
}

bool IsPlainLiteral(std::string_view literal) {
  for (std::size_t i = 1; i + 1 < literal.size();) {
    const auto c = static_cast<unsigned char>(literal[i]);
    if (c == '\\') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (base::DecodeRune(literal.substr(i, literal.size() - 1 - i), len) < 0) return false;
    i += len;
  }
  return true;
}

RawValue::RawValue(std::string_view text) {
  const std::size_t start = skipSpace(text, 0);
  text_ = start < text.size() ? text.substr(start, SkipValue(text, start) - start) : "null";
}

RawValue::Kind RawValue::kind() const {
  switch (text_.empty() ? 'n' : text_[0]) {
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

std::string RawValue::AsString() const {
  if (!IsString()) return "";
  if (IsPlainLiteral(text_)) return std::string(text_.substr(1, text_.size() - 2));
  auto v = json::Decode(text_);
  return v.ok() && v->IsString() ? v->AsString() : std::string();
}

Value RawValue::Decode() const {
  auto v = json::Decode(text_);
  return v.ok() ? std::move(*v) : Value();
}

std::optional<RawValue> RawValue::Find(std::string_view key) const {
  std::optional<RawValue> found;
  for (MemberCursor m(*this); m.Next();) {
    // A key can only match when its literal is at least as long as `key`.
    if (m.keyLiteral().size() >= key.size() + 2 && m.key() == key) found = m.value();
  }
  return found;
}

MemberCursor::MemberCursor(RawValue object)
    : text_(object.text_), pos_(object.IsObject() ? 1 : object.text_.size()) {}

bool MemberCursor::Next() {
  pos_ = skipSeparator(text_, pos_);
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  const std::size_t keyEnd = skipString(text_, pos_);
  keyLiteral_ = text_.substr(pos_, keyEnd - pos_);
  pos_ = skipSpace(text_, keyEnd);
  if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
  pos_ = skipSpace(text_, pos_);
  const std::size_t valueEnd = SkipValue(text_, pos_);
  value_ = RawValue(text_.substr(pos_, valueEnd - pos_), true);
  pos_ = valueEnd;
  return true;
}

std::string_view MemberCursor::key() {
  if (IsPlainLiteral(keyLiteral_)) return keyLiteral_.substr(1, keyLiteral_.size() - 2);
  keyBuffer_ = RawValue(keyLiteral_, true).AsString();
  return keyBuffer_;
}

ElementCursor::ElementCursor(RawValue array)
    : text_(array.text_), pos_(array.IsArray() ? 1 : array.text_.size()) {}

bool ElementCursor::Next() {
  pos_ = skipSeparator(text_, pos_);
  if (pos_ >= text_.size() || text_[pos_] == ']') return false;
  const std::size_t end = SkipValue(text_, pos_);
  if (end == pos_) return false;
  value_ = RawValue(text_.substr(pos_, end - pos_), true);
  pos_ = end;
  return true;
}

}  // namespace tavo::json
