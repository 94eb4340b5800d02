// Lowercase hexadecimal text: digests, random boundaries and the \xNN and
// \uNNNN escapes of the log, JSON and command-line texts.
#pragma once

#include <span>
#include <string>

namespace tavo::base {

/// The lowercase hex digit of the low four bits of `value`.
constexpr char HexDigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

/// Appends the low `digits` hex digits of `value`, most significant first:
/// AppendHex(out, 0xe9, 4) appends "00e9".
inline void AppendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HexDigit(value >> shift);
}

/// `bytes` as lowercase hex, two digits a byte.
inline std::string HexLower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) AppendHex(out, b, 2);
  return out;
}

}  // namespace tavo::base
