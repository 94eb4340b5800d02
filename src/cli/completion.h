// Shell completion: the `completion` command that writes a script for
// bash, zsh, fish or PowerShell, and the hidden request command that those
// scripts call for candidates.
//
// Request: <program> __complete [word...] <current>, where the words are
// the command line typed so far (without the program) and <current> is the
// word under the cursor, possibly empty. Answer on standard output: one
// candidate per line, "<candidate>\t<description>", or "<candidate>" alone
// when the request was made as __completeNoDesc or the candidate has no
// description. The status is 0; an empty answer means no candidate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace tavo::cli {

inline constexpr std::string_view kCompleteRequestName = "__complete";
inline constexpr std::string_view kCompleteNoDescName = "__completeNoDesc";

/// Whether `word` names the completion request command.
bool IsCompletionRequestWord(std::string_view word);

/// The `completion` command of `root` with its four shell children.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);

/// The hidden request command (alias __completeNoDesc); it takes every word
/// as a positional word.
std::unique_ptr<Command> NewCompletionRequestCommand();

/// One completion choice.
struct Candidate {
  std::string value;
  std::string description;
  bool operator==(const Candidate&) const = default;
};

/// The candidates for `current` after `words` (the words typed after the
/// program name): the flags of the command reached when `current` begins
/// with "-" (those already given left out), nothing when a flag's value is
/// expected, else the listed children of the command reached (or, for
/// `help`, of the command its words name) that begin with `current`, in
/// name order. May declare -h/--help on the command reached.
std::vector<Candidate> CompletionCandidates(Command& root, const std::vector<std::string>& words,
                                            const std::string& current);

/// The completion script for `shell` ("bash", "zsh", "fish", "powershell"),
/// calling back `rootName` with the request command; empty for another
/// shell.
std::string CompletionScript(std::string_view shell, const std::string& rootName,
                             bool descriptions);

}  // namespace tavo::cli
