/*
 * Picks child commands that resemble a mistyped word. SuggestionBlock formats the names chosen by
 * SuggestionsFor, which compares lower-cased text by Levenshtein distance or by prefix.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <numeric>

#include "cli/command.h"
#include "cli/text.h"

namespace tavo::cli {
size_t Levenshtein(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: before round i, row[j] holds the distance from the
  // first i - 1 bytes of a to the first j bytes of b.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal.
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed,
                                        size_t maxDistance) {
  const std::string lowTyped = ToLower(typed);
  std::vector<std::string> names;
  for (const auto& child : parent.Children()) {
    if (!child->IsAvailable()) continue;
    const std::string lowName = ToLower(child->Name());
    bool close = Levenshtein(lowTyped, lowName) <= maxDistance;
    // Lets a short beginning match a long name: "s" is 5 edits from "status" but still suggests
    // it.
    bool prefix = lowName.compare(0, lowTyped.size(), lowTyped) == 0;
    if (close || prefix) names.push_back(child->Name());
  }
  return names;
}

std::string SuggestionBlock(const Command& parent, std::string_view typed) {
  std::vector<std::string> names = SuggestionsFor(parent, typed);
  if (names.empty()) return "";
  std::string block = "\n\nDid you mean this?\n";
  for (const auto& name : names) block += "\t" + name + "\n";
  return block;
}

}  // namespace tavo::cli
