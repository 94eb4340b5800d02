// A generic command tree: each node has its texts, flags, an optional
// action and children, and renders its own help and usage texts.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

namespace tavo::cli {

class Command;

/// What an action receives for one run.
struct Invocation {
  Command& command;               // the command being run
  std::vector<std::string> args;  // its positional words, in order
  std::string calledAs;           // the name or alias that selected it
  std::ostream& out;              // standard output of the run
  std::ostream& err;              // standard error of the run
};

/// Runs a command and returns the process's exit status.
using Action = std::function<int(const Invocation&)>;

/// One node of the tree. A command owns its children; the tree is built by
/// one thread and then used by one run.
class Command {
 public:
  /// `use` begins with the command's name ("help [command]").
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& SetShort(std::string text);
  Command& SetLong(std::string text);
  Command& SetExample(std::string text);
  Command& SetAliases(std::vector<std::string> aliases);
  Command& SetAction(Action action);
  Command& SetHidden(bool hidden);
  /// A command that accepts no positional word: one fails the run with
  /// "unknown command <word> for <path>".
  Command& SetNoArgs(bool noArgs);
  /// All words go to the action as positional words; not even -h is parsed.
  Command& SetFlagParsing(bool enabled);

  /// Attaches `child` after the existing children and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  /// Declares the boolean -h/--help ("help for <name>") unless a flag named
  /// help already exists.
  void AddHelpFlag();

  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const std::string& Example() const { return example_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  const Action& GetAction() const { return action_; }
  bool Hidden() const { return hidden_; }
  bool NoArgs() const { return noArgs_; }
  bool FlagParsing() const { return flagParsing_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  /// Children in registration order.
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }

  /// The use text up to its first space.
  std::string Name() const;
  /// The parent's path, a space and the name; the root's path is its name.
  std::string CommandPath() const;
  /// Whether `word` equals the name or one of the aliases.
  bool Matches(std::string_view word) const;
  /// The child that `word` names exactly, or null.
  Command* FindChild(std::string_view word) const;

  bool Runnable() const { return static_cast<bool>(action_); }
  /// Listed and suggested: not hidden, not "help", and runnable or with an
  /// available child.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;

  /// "<parent path> <use>", plus " [flags]" when a flag is visible and the
  /// use text does not mention "[flags]".
  std::string UseLine() const;
  /// The usage text, ending in one newline.
  std::string UsageText() const;
  /// The long (or short) text, trimmed, and two newlines, then the usage
  /// text when the command is runnable or has children.
  std::string HelpText() const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  Action action_;
  bool hidden_ = false;
  bool noArgs_ = false;
  bool flagParsing_ = true;
  FlagSet flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

}  // namespace tavo::cli
