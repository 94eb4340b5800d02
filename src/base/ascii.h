// ASCII case folding for names that are case-insensitive by protocol or by
// the operator's habit (extensions, HTTP header names, URL hosts): only
// A-Z change, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tavo::base {

/// `c` with A-Z lowered; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z lowered.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

/// Whether `a` and `b` are equal but for the case of A-Z.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace tavo::base
