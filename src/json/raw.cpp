/*
 * Reads JSON lazily: values are located by skipping over text, and strings or subtrees are decoded
 * when a caller asks for them. RawValue cuts out one value, the cursors walk the direct children
 * of an object or array, and SkipValue finds where a value ends. Extents records the ends of large
 * containers in one pass so that later skips can jump over them; it matches by address, so the
 * values must lie in the buffer it was built from. Skipping does not check syntax, which is why
 * ReadObjectText validates first.
 */
#include "json/raw.h"

#include <algorithm>
#include <climits>
#include <cstdint>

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
  // Only one comma is passed, so a second one stays in front of the cursor and ends its walk.
  return pos < text.size() && text[pos] == ',' ? skipSpace(text, pos + 1) : pos;
}

// Bytes read by skipString and skipContainer on this thread. Containers jumped over through
// Extents add nothing, and nothing here resets the count.
thread_local uint64_t scanned = 0;

// The end of the string literal whose opening quote is at `pos`.
std::size_t skipString(std::string_view text, std::size_t pos) {
  const std::size_t from = pos;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      // Steps over the escaped byte so that \" does not end the string. After a trailing backslash
      // pos may pass the end, so the fall-through returns text.size(), not pos.
      ++pos;
    } else if (text[pos] == '"') {
      scanned += pos + 1 - from;
      return pos + 1;
    }
  }
  scanned += text.size() - from;
  return text.size();
}

// The end of the container whose opening bracket is at `pos`, stepping over
// the nested containers that `extents` (when given) know without reading
// them.
std::size_t skipContainer(std::string_view text, std::size_t pos, const Extents* extents) {
  const char* const base = text.data();
  if (extents != nullptr) {
    if (const char* end = extents->EndOf(base + pos)) {
      return std::min<std::size_t>(static_cast<std::size_t>(end - base), text.size());
    }
  }
  // The next kept container at or after the position read, if any.
  std::size_t next = extents != nullptr ? extents->FirstFrom(base + pos) : 0;
  // Keeping the next recorded start at hand lets a bracket before it be passed with a pointer
  // comparison instead of a binary search.
  const char* nextStart = nullptr;
  const auto findNext = [&] {
    nextStart = next < extents->Size() ? extents->Entry(next).first : nullptr;
  };
  if (extents != nullptr) findNext();
  const std::size_t from = pos;
  std::size_t notRead = 0;  // strings (skipString counts them) and jumps
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t start = pos;
      pos = skipString(text, pos);
      notRead += pos - start;
      continue;
    }
    // At depth 0 the bracket is this container's own, which EndOf above has already failed to
    // find.
    if ((c == '{' || c == '[') && depth > 0 && nextStart != nullptr) {
      const char* at = base + pos;
      while (nextStart != nullptr && nextStart < at) {
        next = extents->FirstFrom(at);
        findNext();
      }
      if (nextStart == at) {
        const char* end = extents->Entry(next).second;
        // The recorded end lies outside this piece of the text, so the container is cut off and
        // the result is text.size().
        if (end > base + text.size()) break;
        notRead += static_cast<std::size_t>(end - at);
        pos = static_cast<std::size_t>(end - base);
        next = extents->FirstFrom(end);
        findNext();
        continue;
      }
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // In ["ab",1] skipString has already counted the string's 4 bytes, so 8 - 0 - 4 = 4 are
      // added here.
      scanned += pos - from - notRead;
      return pos;
    }
  }
  scanned += std::min(pos, text.size()) - from - std::min(notRead, pos - from);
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

std::size_t SkipValue(std::string_view text, std::size_t pos, const Extents* extents) {
  if (pos >= text.size()) return text.size();
  const char c = text[pos];
  if (c == '"') return skipString(text, pos);
  if (c == '{' || c == '[') return skipContainer(text, pos, extents);
  // A scalar runs up to white space, a comma or a closing bracket: from position 1 of [12, 3] the
  // result is 3. Already standing on one of these, it returns pos unchanged, which
  // ElementCursor::Next relies on.
  while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != ']' &&
         text[pos] != '}') {
    ++pos;
  }
  return pos;
}

// Tells whether the bytes between the quotes of a valid literal are already its value: no escapes,
// and no malformed UTF-8, which decoding would turn into U+FFFD.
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

uint64_t ScannedBytes() { return scanned; }

Extents::Extents(std::string_view text) : text_(text) {
  // An open container: where it starts, and the bytes of the containers
  // nested directly in it.
  struct Open {
    std::size_t start, nested;
  };
  std::vector<Open> open;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      pos = skipString(text, pos) - 1;
    } else if (c == '{' || c == '[') {
      open.push_back({pos, 0});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      const Open o = open.back();
      open.pop_back();
      const std::size_t size = pos + 1 - o.start;
      // Added whether or not this container is recorded, so that size less nested is the parent's
      // own share.
      if (!open.empty()) open.back().nested += size;
      // The depth as the decoder counts it: 1 for the top level.
      const std::size_t depth = open.size() + 1;
      // Size alone would record every wrapper around one big container. A 1000-byte array around a
      // 990-byte one has only 10 bytes of its own, so it normally fails the second test; levels
      // divisible by kEvery pass regardless, which leaves places to jump to in deep nesting. The
      // last test makes pos + 1 fit in 32 bits; containers closing later are not recorded.
      if (size >= kMinSize && (size - o.nested >= kMinSize || depth % kEvery == 0) &&
          pos < UINT32_MAX) {
        ends_.emplace_back(static_cast<uint32_t>(o.start), static_cast<uint32_t>(pos + 1));
      }
    }
  }
  // Made as containers close: inner ones first.
  std::sort(ends_.begin(), ends_.end());
  ends_.shrink_to_fit();
}

const char* Extents::EndOf(const char* at) const {
  const std::size_t i = FirstFrom(at);
  // The search may land on a later container, so the start must match before its end is used.
  if (i == ends_.size() || text_.data() + ends_[i].first != at) return nullptr;
  return text_.data() + ends_[i].second;
}

std::size_t Extents::FirstFrom(const char* at) const {
  if (at < text_.data()) return 0;
  const auto off = static_cast<std::size_t>(at - text_.data());
  // Without this test a larger offset would wrap to 32 bits in the pair below and could match a
  // wrong entry.
  if (off > UINT32_MAX) return ends_.size();
  const auto it =
      std::lower_bound(ends_.begin(), ends_.end(), std::pair<uint32_t, uint32_t>(off, 0));
  return static_cast<std::size_t>(it - ends_.begin());
}

RawValue::RawValue(std::string_view text, const Extents* extents) : extents_(extents) {
  // Empty or blank text becomes the literal null, so kind() reports Null for it.
  const std::size_t start = skipSpace(text, 0);
  text_ =
      start < text.size() ? text.substr(start, SkipValue(text, start, extents) - start) : "null";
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
  // Text that fails to decode gives a null value, not an error.
  return v.ok() ? std::move(*v) : Value();
}

// Walks to the end instead of stopping at a match, so {"a":1,"a":2} gives 2, in line with Decode's
// rule for duplicates.
std::optional<RawValue> RawValue::Find(std::string_view key) const {
  std::optional<RawValue> found;
  for (MemberCursor m(*this); m.Next();) {
    // A key can only match when its literal is at least as long as `key`.
    if (m.keyLiteral().size() >= key.size() + 2 && m.key() == key) found = m.value();
  }
  return found;
}

RawValue RawValue::ValueAt(std::size_t pos) const {
  const std::size_t end = SkipValue(text_, pos, extents_);
  return RawValue(text_.substr(pos, end - pos), extents_, true);
}

// Position 1 is just past the opening brace. Any other kind starts at its end, so the first Next
// returns false.
MemberCursor::MemberCursor(RawValue object)
    : text_(object.text_),
      extents_(object.extents_),
      pos_(object.IsObject() ? 1 : object.text_.size()) {}

// On {"a":1,"b":2} the first call takes the key from 1 to 4, passes the colon and takes the value
// from 5 to 6; the second call starts at the comma at 6.
bool MemberCursor::Next() {
  pos_ = skipSeparator(text_, pos_);
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  const std::size_t keyEnd = skipString(text_, pos_);
  keyLiteral_ = text_.substr(pos_, keyEnd - pos_);
  pos_ = skipSpace(text_, keyEnd);
  if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
  pos_ = skipSpace(text_, pos_);
  const std::size_t valueEnd = SkipValue(text_, pos_, extents_);
  value_ = RawValue(text_.substr(pos_, valueEnd - pos_), extents_, true);
  pos_ = valueEnd;
  return true;
}

// A key with escapes is returned as a view of keyBuffer_, which the next such key overwrites, so a
// caller that keeps it longer must copy it.
std::string_view MemberCursor::key() {
  if (IsPlainLiteral(keyLiteral_)) return keyLiteral_.substr(1, keyLiteral_.size() - 2);
  keyBuffer_ = RawValue(keyLiteral_, nullptr, true).AsString();
  return keyBuffer_;
}

ElementCursor::ElementCursor(RawValue array)
    : text_(array.text_),
      extents_(array.extents_),
      pos_(array.IsArray() ? 1 : array.text_.size()) {}

bool ElementCursor::Next() {
  pos_ = skipSeparator(text_, pos_);
  if (pos_ >= text_.size() || text_[pos_] == ']') return false;
  const std::size_t end = SkipValue(text_, pos_, extents_);
  // An empty value means no progress, as at the second comma of [1,,2]; without this test a
  // caller's loop would never end.
  if (end == pos_) return false;
  value_ = RawValue(text_.substr(pos_, end - pos_), extents_, true);
  pos_ = end;
  return true;
}

}  // namespace tavo::json
