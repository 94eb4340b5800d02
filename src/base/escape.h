// The one-letter backslash escapes of control characters, shared by the
// texts that quote bytes for a reader: log values, JSON decoding errors and
// command-line messages.
#pragma once

namespace tavo::base {

/// The letter of the backslash escape of control character `c` ('n' for a
/// line feed, written "\n"), for \a \b \f \n \r \t \v; NUL for any other
/// character.
constexpr char EscapeLetter(int c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return '\0';
  }
}

}  // namespace tavo::base
