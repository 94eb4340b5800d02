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

/// Whether `r` is white space: ASCII white space and the Unicode space
/// characters (U+0085, no-break space, U+1680, the typographic spaces
/// U+2000..U+200A, line and paragraph separators, U+202F, U+205F and the
/// ideographic space).
bool IsSpaceRune(int r);

/// `s` without white space (IsSpaceRune) at either end; invalid UTF-8 is not
/// white space and stops the trimming.
std::string_view TrimSpace(std::string_view s);

}  // namespace tavo::base
