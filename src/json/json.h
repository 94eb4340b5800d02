// JSON for the whole system: a generic value tree whose numbers are 64-bit
// doubles, a strict RFC 8259 decoder, and an encoder with sorted keys and
// the wire escaping the API and the configuration file expect.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavo::json {

class Value;
using Array = std::vector<Value>;
/// Keys are unique; iteration is in ascending byte order, which is also the
/// order the encoder writes.
using Object = std::map<std::string, Value, std::less<>>;

/// A JSON value: null, bool, number (double), string, array or object.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsNumber() const { return v_.index() == 2; }
  bool IsString() const { return v_.index() == 3; }
  bool IsArray() const { return v_.index() == 4; }
  bool IsObject() const { return v_.index() == 5; }

  // Accessors; the caller checks the type first.
  bool AsBool() const { return std::get<1>(v_); }
  double AsNumber() const { return std::get<2>(v_); }
  const std::string& AsString() const { return std::get<3>(v_); }
  const Array& AsArray() const { return std::get<4>(v_); }
  Array& AsArray() { return std::get<4>(v_); }
  const Object& AsObject() const { return std::get<5>(v_); }
  Object& AsObject() { return std::get<5>(v_); }

  /// Member `key` of an object, or null when absent or not an object.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

/// The deepest nesting of arrays and objects that Decode accepts. Copying,
/// comparing, encoding and destroying a Value recurse once per level, so
/// the limit keeps every decoded tree well within a default 8 MiB thread
/// stack (about 2 MiB are needed at this depth in an unoptimised build,
/// far less when optimised); real records nest a few levels.
inline constexpr size_t MaxNestingDepth = 1000;

/// Decodes one JSON text (RFC 8259; whitespace around it allowed; a
/// top-level scalar or null is fine). Particulars:
/// - an object holding a key twice keeps the last occurrence;
/// - escapes are resolved and surrogate pairs combined; an unpaired
///   surrogate escape becomes U+FFFD, and so does every byte that does not
///   begin a well-formed UTF-8 sequence (one U+FFFD per such byte, so a
///   sequence cut short after two bytes gives two);
/// - a raw control character (below U+0020) in a string, a byte-order mark,
///   text after the value and a number beyond the double range (1e400) are
///   errors; a number too small for a double (1e-400) reads as zero; every
///   other number becomes the nearest double;
/// - containers nest at most MaxNestingDepth deep; decoding itself does not
///   recurse, so no input can exhaust the stack.
/// Errors name what went wrong and the byte offset where, e.g. "invalid
/// character 'x' looking for beginning of value at offset 3"; an empty or
/// all-whitespace input gives exactly "unexpected end of JSON input".
/// Runs in time linear in the input. Thread-safe (no shared state).
base::Result<Value> Decode(std::string_view text);

/// Checks that `text` is one JSON value as Decode reads it, with the same
/// errors, without building the value: memory stays a few hundred bytes per
/// level of nesting whatever the text holds.
base::Status Validate(std::string_view text);

/// One member of a decoded object, in document order.
using Member = std::pair<std::string, Value>;

/// Decodes a text whose top level must be an object (or null, which gives
/// no members) and returns its members in document order with duplicates
/// kept, so that callers can apply their own key-matching rules. Nested
/// values follow the rules of Decode. Any other top-level value is an error
/// ("expected an object at top level, found array at offset 0").
base::Result<std::vector<Member>> DecodeMembers(std::string_view text);

/// The kind of `v` in messages: "null", "boolean", "number", "string",
/// "array" or "object".
std::string_view TypeName(const Value& v);

/// Compact encoding ({"a":1}), keys sorted, no trailing newline. Strings as
/// EncodeString, numbers as EncodeNumber. Recurses once per nesting level.
std::string Encode(const Value& v);
/// Indented encoding: two spaces per level, one member or element per line,
/// ": " after keys, {} and [] for empty containers, no trailing newline.
std::string EncodeIndented(const Value& v);
/// A JSON string literal with the wire escaping (quotes included): the
/// escapes \" \\ \b \f \n \r \t, other bytes below 0x20 and "<" ">" "&" as \u00xx (lower-case
/// hex), U+2028/U+2029 as \u2028/\u2029, each byte that does not begin a
/// well-formed UTF-8 sequence as \ufffd; everything else (DEL, "/", other
/// non-ASCII characters) raw.
std::string EncodeString(std::string_view s);
/// The characters of EncodeString(s) between its quotes. For valid UTF-8
/// cut at character boundaries, the pieces' escapings joined are the
/// escaping of the whole.
void AppendEscaped(std::string& out, std::string_view s);
/// The shortest round-trip number form: plain decimal when the magnitude is
/// 0 or in [1e-6, 1e21) (100, 48.137154, 0.000001, -0), otherwise one digit,
/// optional fraction, "e", sign and exponent without leading zeros (1e+21,
/// 1e-7, 1.5e+300). NaN and infinities, which no decoded value holds, are
/// written as null.
std::string EncodeNumber(double d);

}  // namespace tavo::json
