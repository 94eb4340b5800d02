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

/// Decodes one JSON text (whitespace around it allowed). Errors name what
/// went wrong and where; an empty or all-whitespace input gives
/// "unexpected end of JSON input".
base::Result<Value> Decode(std::string_view text);

/// One member of a decoded object, in document order.
using Member = std::pair<std::string, Value>;

/// Decodes a text whose top level must be an object (or null, which gives
/// no members) and returns its members in document order with duplicates
/// kept, so that callers can apply their own key-matching rules. Any other
/// top-level value is an error.
base::Result<std::vector<Member>> DecodeMembers(std::string_view text);

/// Compact encoding ({"a":1}), keys sorted, no trailing newline.
std::string Encode(const Value& v);
/// Indented encoding: two spaces per level, one member per line.
std::string EncodeIndented(const Value& v);
/// A JSON string literal with the wire escaping (quotes included).
std::string EncodeString(std::string_view s);
/// The shortest round-trip number form: 1e+21, 1e-7, 100, 48.137154, -0.
std::string EncodeNumber(double d);

}  // namespace tavo::json
