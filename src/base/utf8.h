// Small UTF-8 helpers shared by the logger and the JSON code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::base {

/// Decodes one UTF-8 sequence at the start of `s` (which must not be empty).
/// Returns the code point and sets `len` to its byte length; an invalid or
/// truncated sequence, an overlong form or a surrogate gives -1 with len 1.
int DecodeRune(std::string_view s, size_t& len);

/// Appends code point `r` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendRune(std::string& out, int r);

/// Whether a valid non-ASCII code point is printable text (letters, marks,
/// numbers, punctuation, symbols); spaces, controls, format characters,
/// private use and non-characters are not.
bool IsPrintableRune(int r);

}  // namespace tavo::base
