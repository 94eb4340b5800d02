#include "cli/run.h"

#include <ostream>

#include "cli/completion.h"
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

int failRun(const Command& command, const std::string& message, std::ostream& err) {
  err << "Error: " << message << "\n" << command.UsageText() << "\n";
  return 1;
}

int helpAction(const Invocation& inv) {
  Command& root = inv.command.Root();
  Resolution topic = Resolve(root, inv.args);
  if (UnresolvedRootError(root, topic)) {
    inv.err << "Unknown help topic " << BackquoteList(inv.args) << "\n" << root.UsageText();
    return 0;
  }
  topic.command->AddHelpFlag();
  inv.out << topic.command->HelpText();
  return 0;
}

std::unique_ptr<Command> newHelpCommand(const Command& root) {
  auto help = std::make_unique<Command>("help [command]");
  help->SetShort("Help about any command")
      .SetLong("Help provides help for any command in the application.\nSimply type " +
               root.Name() + " help [path to command] for full details.")
      .SetAction(helpAction);
  return help;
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

void AddDefaultCommands(Command& root, const std::vector<std::string>& args) {
  if (root.Children().empty()) return;
  if (root.FindChild("help") == nullptr) root.AddCommand(newHelpCommand(root));
  if (!args.empty() && IsCompletionRequestWord(args[0]) && root.FindChild(args[0]) == nullptr) {
    root.AddCommand(NewCompletionRequestCommand());
  }
  if (root.FindChild("completion") == nullptr) root.AddCommand(NewCompletionCommand(root));
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  AddDefaultCommands(root, args);
  Resolution r = Resolve(root, args);
  if (auto message = UnresolvedRootError(root, r)) {
    err << "Error: " << *message << "\n"
        << "Run '" << root.CommandPath() << " --help' for usage.\n";
    return 1;
  }
  Command& command = *r.command;
  command.AddHelpFlag();
  std::vector<std::string> positional = r.words;
  if (command.FlagParsing()) {
    auto parsed = command.Flags().Parse(r.words);
    if (!parsed.ok()) return failRun(command, parsed.error().Message(), err);
    positional = std::move(*parsed);
    if (command.Flags().GetBool("help")) {
      out << command.HelpText();
      return 0;
    }
  }
  if (!command.Runnable()) {
    out << command.HelpText();
    return 0;
  }
  if (command.NoArgs() && !positional.empty()) {
    return failRun(
        command, "unknown command " + Quote(positional[0]) + " for " + Quote(command.CommandPath()),
        err);
  }
  return command.GetAction()(Invocation{command, std::move(positional), r.calledAs, out, err});
}

}  // namespace tavo::cli
