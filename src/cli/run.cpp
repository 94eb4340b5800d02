/*
 * Runs one line in a fixed order: the default commands are attached first so that Resolve can find
 * them, then the command reached gets its help flag, its flags are parsed, and help, an error or
 * the action ends the run. The help action resolves its own arguments against the same root, so
 * topics are found by the same rules as commands.
 */
#include "cli/run.h"

#include <ostream>

#include "cli/completion.h"
#include "cli/resolve.h"
#include "cli/text.h"

namespace tavo::cli {
namespace {

int failRun(const Command& command, const std::string& message, std::ostream& err) {
  err << "Error: " << message << "\n" << command.UsageText() << "\n";
  return 1;
}

int helpAction(const Invocation& inv) {
  Command& root = inv.command.Root();
  Resolution topic = Resolve(root, inv.args);
  // Only a stray word at the root is an unknown topic. Below it the command reached shows its
  // help, so "help remote nosuch" prints the help of remote.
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

void AddDefaultCommands(Command& root, const std::vector<std::string>& args) {
  if (root.Children().empty()) return;
  if (root.FindChild("help") == nullptr) root.AddCommand(newHelpCommand(root));
  // When the request word is not typed first it is left unattached, so that "help __complete"
  // reports an unknown topic.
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
  // Has to come before Parse, which would otherwise reject --help as an unknown flag.
  command.AddHelpFlag();
  // With flag parsing off, the action gets these words as they are, flags included.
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
