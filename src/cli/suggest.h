// Suggestions for a mistyped command word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::cli {

class Command;

/// The edit distance (insertion, deletion, substitution, each 1) between
/// the bytes of `a` and `b`.
size_t Levenshtein(std::string_view a, std::string_view b);

/// Names of the available children of `parent` (registration order) that
/// are within `maxDistance` of `typed` or begin with it, both lower-cased.
std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed,
                                        size_t maxDistance = 2);

/// "\n\nDid you mean this?\n" and "\t<name>\n" per suggestion, or "".
std::string SuggestionBlock(const Command& parent, std::string_view typed);

}  // namespace tavo::cli
