// Values read in place: views into a JSON text that has passed Validate,
// for texts too large or too oddly shaped to decode into a tree. Reading a
// member or an element costs a scan of the text, never a copy of it; only
// the strings asked for are decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tavo::json {

/// Where the containers of a checked text end, found in one pass over it,
/// so that stepping over a container does not read it again: without them
/// a value nested n deep is read once for each level above it, which makes
/// a deep text cost its size times its depth.
///
/// Only the containers worth it are kept: those of at least kMinSize bytes
/// that hold kMinSize bytes or more outside their own nested containers, or
/// that sit at a depth that is a multiple of kEvery. Stepping over a value
/// then reads each byte at most kEvery + kMinSize / 2 times however deep
/// the text, and the list holds at most one entry (8 bytes) for every 13
/// bytes of text in the worst case, a few per MiB for usual records.
/// Immutable once made; views the text, which must outlive it.
class Extents {
 public:
  static constexpr std::size_t kMinSize = 64;
  static constexpr std::size_t kEvery = 16;

  /// The extents of `text`, which should have passed Validate (any text is
  /// safe: on others the results are unspecified but stay within it).
  explicit Extents(std::string_view text);

  /// The end (one past) of the container whose opening bracket is at `at`
  /// (a pointer into the text), or nullptr when it was not kept.
  const char* EndOf(const char* at) const;
  /// The first kept container that starts at or after `at`: its index in
  /// the list (Size() when none).
  std::size_t FirstFrom(const char* at) const;
  std::size_t Size() const { return ends_.size(); }
  /// Entry `i`: where its container starts and ends, as pointers.
  std::pair<const char*, const char*> Entry(std::size_t i) const {
    return {text_.data() + ends_[i].first, text_.data() + ends_[i].second};
  }

 private:
  std::string_view text_;
  std::vector<std::pair<uint32_t, uint32_t>> ends_;  // (start, end) offsets, by start
};

/// The bytes that stepping over values has read on the calling thread so
/// far: the work that reading in place costs, for tests to bound.
uint64_t ScannedBytes();

/// One value inside a checked JSON text: its bytes, from its first to its
/// last character. Cheap to copy; it views the text, which must outlive it.
/// Every operation reads the text as Decode would (escapes, U+FFFD for bad
/// UTF-8, the last of duplicate keys). On a text that did not pass Validate
/// the results are unspecified but stay within the text.
class RawValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  RawValue() : text_("null") {}
  /// The value that makes up `text` (white space around it allowed). With
  /// `extents` (of the same text, outliving the value) stepping over nested
  /// containers costs no re-reading, for this value and every value read
  /// from it.
  explicit RawValue(std::string_view text, const Extents* extents = nullptr);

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

  /// The value that starts at offset `pos` of this value's text (a member
  /// or an element found before, e.g. by a cursor).
  RawValue ValueAt(std::size_t pos) const;

 private:
  friend class MemberCursor;
  friend class ElementCursor;
  RawValue(std::string_view text, const Extents* extents, bool /*exact*/)
      : text_(text), extents_(extents) {}

  std::string_view text_;
  const Extents* extents_ = nullptr;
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
  const Extents* extents_;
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
  const Extents* extents_;
  std::size_t pos_;
  RawValue value_;
};

/// Checks `text` as a record whose top level must be an object (or null),
/// with DecodeMembers' errors, and returns that top-level value.
base::Result<RawValue> ReadObjectText(std::string_view text);

/// The end (one past the last byte) of the value that starts at `pos`;
/// `extents`, when given, are those of the text that `text` is part of.
std::size_t SkipValue(std::string_view text, std::size_t pos, const Extents* extents = nullptr);

/// Whether a string literal's characters read as they are written: no
/// escape and nothing but valid UTF-8, so the decoded key is the literal
/// without its quotes.
bool IsPlainLiteral(std::string_view literal);

}  // namespace tavo::json
