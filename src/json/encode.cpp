// The encoder: sorted keys (the map's order), the wire escaping of strings
// and the shortest round-trip number form.

#include <array>
#include <charconv>
#include <cmath>

#include "base/hex.h"
#include "base/utf8.h"
#include "json/json.h"

namespace tavo::json {
namespace {

// ASCII bytes written as they are: printable characters and DEL, except the
// quote, the backslash and the HTML-sensitive "<", ">" and "&", which the
// API's readers expect escaped.
constexpr std::array<bool, 128> safeAsciiBytes() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}
constexpr std::array<bool, 128> SafeAscii = safeAsciiBytes();

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      base::AppendHex(out, c, 2);
  }
}

void appendEscaped(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes not yet copied
  const auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!SafeAscii[c]) {
        flush(i);
        appendAsciiEscape(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    size_t len = 0;
    if (base::DecodeRune(s.substr(i), len) < 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      run = i + 3;
    }
    i += len;
  }
  flush(s.size());
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

// The shortest decimal digits that read back as `d` (non-zero, finite) and
// the power of ten of the first one: 1234.5 gives "12345" and 3.
void shortestDigits(double d, std::string& digits, int& exp10) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const std::string_view exp = text.substr(e + 1);
  std::from_chars(exp.data() + (exp[0] == '+' ? 1 : 0), exp.data() + exp.size(), exp10);
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  // Digits come from the shortest form and are padded with zeros, so large
  // integers are written 123456789012345680, not with the float's exact
  // binary value.
  std::string digits;
  int exp10 = 0;
  shortestDigits(d, digits, exp10);
  const int n = static_cast<int>(digits.size());
  const double mag = std::fabs(d);
  if (mag < 1e-6 || mag >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  const int intDigits = exp10 + 1;  // digits before the point
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-intDigits), '0');
    out += digits;
  } else if (intDigits >= n) {
    out += digits;
    out.append(static_cast<size_t>(intDigits - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(intDigits));
    out += '.';
    out.append(digits, static_cast<size_t>(intDigits));
  }
}

class Encoder {
 public:
  explicit Encoder(bool indent) : indent_(indent) {}

  void write(const Value& v, int depth);
  std::string take() { return std::move(out_); }

 private:
  void newline(int depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void writeArray(const Array& a, int depth);
  void writeObject(const Object& o, int depth);

  bool indent_;
  std::string out_;
};

void Encoder::write(const Value& v, int depth) {
  if (v.IsNull()) {
    out_ += "null";
  } else if (v.IsBool()) {
    out_ += v.AsBool() ? "true" : "false";
  } else if (v.IsNumber()) {
    appendNumber(out_, v.AsNumber());
  } else if (v.IsString()) {
    appendString(out_, v.AsString());
  } else if (v.IsArray()) {
    writeArray(v.AsArray(), depth);
  } else {
    writeObject(v.AsObject(), depth);
  }
}

void Encoder::writeArray(const Array& a, int depth) {
  out_ += '[';
  if (a.empty()) {
    out_ += ']';
    return;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out_ += ',';
    newline(depth + 1);
    write(a[i], depth + 1);
  }
  newline(depth);
  out_ += ']';
}

void Encoder::writeObject(const Object& o, int depth) {
  out_ += '{';
  if (o.empty()) {
    out_ += '}';
    return;
  }
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out_ += ',';
    first = false;
    newline(depth + 1);
    appendString(out_, key);
    out_ += indent_ ? ": " : ":";
    write(value, depth + 1);
  }
  newline(depth);
  out_ += '}';
}

}  // namespace

std::string Encode(const Value& v) {
  Encoder e(false);
  e.write(v, 0);
  return e.take();
}

std::string EncodeIndented(const Value& v) {
  Encoder e(true);
  e.write(v, 0);
  return e.take();
}

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

void AppendEscaped(std::string& out, std::string_view s) { appendEscaped(out, s); }

std::string EncodeNumber(double d) {
  std::string out;
  appendNumber(out, d);
  return out;
}

}  // namespace tavo::json
