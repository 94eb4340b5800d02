/*
 * Walks a command tree by taking command words out of a line one at a time. Each round of Resolve
 * searches the remaining words from the start with findCommandWord, which asks TakesValueWord
 * about the flags of the command reached so far, so the same flag word can be judged differently
 * one level down. UnresolvedRootError then turns a stray word at the root into an error text.
 */
#include "cli/resolve.h"

#include "cli/suggest.h"
#include "cli/text.h"

namespace tavo::cli {
namespace {

// The first word at or after `from` that may name a child of `command`.
std::optional<size_t> findCommandWord(const Command& command, const std::vector<std::string>& words,
                                      size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return std::nullopt;
    // Any word not beginning with "-" is a command word, the empty one too.
    if (word.empty() || word[0] != '-') return i;
    if (TakesValueWord(command, word)) ++i;
  }
  return std::nullopt;
}

}  // namespace

bool TakesValueWord(const Command& command, const std::string& word) {
  if (word.size() < 1 || word[0] != '-' || word.find('=') != std::string::npos) return false;
  const Flag* flag = nullptr;
  if (word.size() > 2 && word[1] == '-') {
    flag = command.Flags().Lookup(std::string_view(word).substr(2));
  } else if (word.size() == 2) {
    flag = command.Flags().LookupShorthand(word[1]);
  }
  // An undeclared flag counts as taking a value, so "-x serve" passes over serve when the command
  // has no -x.
  return flag == nullptr || flag->type != FlagType::kBool;
}

Resolution Resolve(Command& root, const std::vector<std::string>& words) {
  Resolution r{&root, root.Name(), words, std::nullopt};
  while (auto index = findCommandWord(*r.command, r.words, 0)) {
    Command* child = r.command->FindChild(r.words[*index]);
    if (child == nullptr) {
      r.strayWord = r.words[*index];
      break;
    }
    r.command = child;
    r.calledAs = r.words[*index];
    // Flags typed before the command word stay for the child's parser: "--port stop serve" leaves
    // "--port stop" once serve is taken.
    r.words.erase(r.words.begin() + static_cast<std::ptrdiff_t>(*index));
  }
  return r;
}

std::optional<std::string> UnresolvedRootError(const Command& root, const Resolution& resolution) {
  if (resolution.command != &root || !resolution.strayWord) return std::nullopt;
  const std::string& word = *resolution.strayWord;
  return "unknown command " + Quote(word) + " for " + Quote(root.CommandPath()) +
         SuggestionBlock(root, word);
}

}  // namespace tavo::cli
