// Text helpers for the operator's view: quoting of typed words inside error
// texts (so that quotes, control characters or broken UTF-8 stay readable
// and unambiguous on the terminal) and case folding for suggestions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::cli {

/// `s` between double quotes. Inside: \" and \\ for quote and backslash,
/// \a \b \f \n \r \t \v, \xNN (lower-case hex) for other ASCII controls, DEL
/// and every byte of invalid UTF-8, \uNNNN or \UNNNNNNNN for non-printable
/// code points; printable UTF-8 is copied unchanged.
std::string Quote(std::string_view s);

/// The code point `r` between single quotes with the same escapes as Quote,
/// except that ' is escaped and " is not. An out-of-range value prints as
/// U+FFFD.
std::string QuoteRune(int r);

/// `s` between back-quotes when that is unambiguous (no back-quote, no
/// control character but tab, valid UTF-8, no U+FEFF), else Quote(s).
std::string Backquote(std::string_view s);

/// The words as a list: "[", each word through Backquote, separated by one
/// space, "]".
std::string BackquoteList(const std::vector<std::string>& words);

/// Lower-cases ASCII, Latin-1, Greek and Cyrillic letters; an invalid UTF-8
/// byte becomes U+FFFD (so that two broken words compare alike).
std::string ToLower(std::string_view s);

}  // namespace tavo::cli
