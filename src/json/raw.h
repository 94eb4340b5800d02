// Values read in place: views into a JSON text that has passed Validate,
// for texts too large or too oddly shaped to decode into a tree. Reading a
// member or an element costs a scan of the text, never a copy of it; only
// the strings asked for are decoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tavo::json {

/// One value inside a checked JSON text: its bytes, from its first to its
/// last character. Cheap to copy; it views the text, which must outlive it.
/// Every operation reads the text as Decode would (escapes, U+FFFD for bad
/// UTF-8, the last of duplicate keys). On a text that did not pass Validate
/// the results are unspecified but stay within the text.
class RawValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  RawValue() : text_("null") {}
  /// The value that makes up `text` (white space around it allowed).
  explicit RawValue(std::string_view text);

  Kind kind() const;
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }
  /// The value's own bytes.
  std::string_view text() const { return text_; }

  /// A string's decoded text; "" for any other kind.
  std::string AsString() const;
  /// Whether this is the string "" (no characters at all).
  bool IsEmptyString() const { return text_ == "\"\""; }
  /// The value as a tree. Costs what Decode costs: for scalars and small
  /// values.
  Value Decode() const;

  /// Member `key` of an object (the last of duplicates), or nothing when
  /// absent or when this is not an object.
  std::optional<RawValue> Find(std::string_view key) const;

 private:
  friend class MemberCursor;
  friend class ElementCursor;
  explicit RawValue(std::string_view text, bool /*exact*/) : text_(text) {}

  std::string_view text_;
};

/// The members of an object in document order, duplicates included:
///   for (MemberCursor m(obj); m.Next();) use(m.key(), m.value());
/// On a value that is not an object, Next() is false at once.
class MemberCursor {
 public:
  explicit MemberCursor(RawValue object);
  bool Next();
  /// The current key's literal, quotes included, as written.
  std::string_view keyLiteral() const { return keyLiteral_; }
  /// The current key, decoded (a view of the text when it holds no escape
  /// and only valid UTF-8, else of a buffer kept until the next call).
  std::string_view key();
  RawValue value() const { return value_; }

 private:
  std::string_view text_;
  std::size_t pos_;
  std::string_view keyLiteral_;
  std::string keyBuffer_;
  RawValue value_;
};

/// The elements of an array in order; on any other value Next() is false
/// at once.
class ElementCursor {
 public:
  explicit ElementCursor(RawValue array);
  bool Next();
  RawValue value() const { return value_; }

 private:
  std::string_view text_;
  std::size_t pos_;
  RawValue value_;
};

/// Checks `text` as a record whose top level must be an object (or null),
/// with DecodeMembers' errors, and returns that top-level value.
base::Result<RawValue> ReadObjectText(std::string_view text);

/// The end (one past the last byte) of the value that starts at `pos`.
std::size_t SkipValue(std::string_view text, std::size_t pos);

/// Whether a string literal's characters read as they are written: no
/// escape and nothing but valid UTF-8, so the decoded key is the literal
/// without its quotes.
bool IsPlainLiteral(std::string_view literal);

}  // namespace tavo::json
