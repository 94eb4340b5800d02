// Running one command line against a command tree: the default commands,
// resolution of the command words, flag parsing, help, errors and the exit
// status.
#pragma once

#include <iosfwd>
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

/// Attaches the `help` command to `root` after its existing children, then
/// the hidden completion request command when `args` begins with its name
/// or alias, then the `completion` command. A root without children gets
/// none of them.
void AddDefaultCommands(Command& root, const std::vector<std::string>& args);

/// Runs one command line (`args` without the program name): attaches the
/// default commands, resolves the command, parses its flags and shows its
/// help or runs its action. Help goes to `out`; parser errors and usage to
/// `err`. Returns the action's status, 0 after help, 1 after a parser error.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavo::cli
