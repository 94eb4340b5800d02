// Where the command words of a line lead in a command tree: shared by
// running a line and completing one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace tavo::cli {

/// Where the command words of a line lead.
struct Resolution {
  Command* command = nullptr;      // the command reached
  std::string calledAs;            // the word that selected it (the root: its name)
  std::vector<std::string> words;  // every word but the command words consumed
  /// The word that the last search took for a command word but that names
  /// no child of `command`; none when the search found no such word.
  std::optional<std::string> strayWord;
};

/// Whether `word` is a flag word that, while the command words are being
/// looked for, takes the next word as its value: it begins with "-", holds
/// no "=", and is not a boolean flag declared on `command`.
bool TakesValueWord(const Command& command, const std::string& word);

/// Follows the command words from `root`: at each level the first word that
/// is neither a flag nor a flag's value names a child (by name or alias,
/// exactly); "--" ends the search. An empty word is a command word too.
Resolution Resolve(Command& root, const std::vector<std::string>& words);

/// The error of a line whose first command word names no child of the
/// root: "unknown command \"w\" for \"root\"" plus the suggestion block.
/// None when the line resolved.
std::optional<std::string> UnresolvedRootError(const Command& root, const Resolution& resolution);

}  // namespace tavo::cli
