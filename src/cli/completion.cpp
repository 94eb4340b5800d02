/*
 * Builds the commands behind shell completion and computes the choices they print. One command has
 * a child per shell that writes a script; the other, hidden, receives the words typed so far and
 * answers with candidates. CompletionCandidates first resolves the words to a command, then scans
 * the remaining words for flags and positional words, and from that offers flags, child commands
 * or nothing. Output is line based, with a tab between a value and its description.
 */
#include "cli/completion.h"

#include <algorithm>
#include <ostream>
#include <set>

#include "cli/resolve.h"

namespace tavo::cli {
namespace {

constexpr const char* kShells[] = {"bash", "zsh", "fish", "powershell"};

// Any shell not named in a branch gets the PowerShell instructions, so a new entry in kShells
// needs its own branch here.
std::string longTextFor(std::string_view shell, const std::string& root) {
  std::string now;
  std::string always;
  std::string note;
  if (shell == "bash") {
    now = "source <(" + root + " completion bash)";
    always = root + " completion bash > /etc/bash_completion.d/" + root;
  } else if (shell == "zsh") {
    now = "source <(" + root + " completion zsh)";
    always = root + " completion zsh > \"${fpath[1]}/_" + root + "\"";
    note =
        "\nCompletion must be enabled in zsh first; if it is not, add this line to ~/.zshrc:\n\n"
        "\tautoload -U compinit; compinit\n";
  } else if (shell == "fish") {
    now = root + " completion fish | source";
    always = root + " completion fish > ~/.config/fish/completions/" + root + ".fish";
  } else {
    now = root + " completion powershell | Out-String | Invoke-Expression";
    always = root + " completion powershell >> $PROFILE";
  }
  return "Generate the autocompletion script for the " + std::string(shell) +
         " shell.\n\nTo load completions in the current shell session:\n\n\t" + now +
         "\n\nTo load completions for every new session, run once:\n\n\t" + always + "\n" + note +
         "\nThe new setting takes effect in the next shell that starts.\n";
}

std::unique_ptr<Command> newShellCommand(std::string_view shell, const std::string& root) {
  auto command = std::make_unique<Command>(std::string(shell));
  command->SetShort("Generate the autocompletion script for " + std::string(shell))
      .SetLong(longTextFor(shell, root))
      .SetNoArgs(true)
      .SetAction([](const Invocation& inv) {
        // Read from the invoked command at run time, which is why the flag may be declared after
        // the action is set. The command's name doubles as the shell argument, so renaming a
        // command changes which script is requested.
        bool descriptions = !inv.command.Flags().GetBool("no-descriptions");
        inv.out << CompletionScript(inv.command.Name(), inv.command.Root().Name(), descriptions);
        return 0;
      });
  command->Flags().AddBool("no-descriptions", '\0', false, "disable completion descriptions");
  return command;
}

// Keeps a description from breaking the output format, where a tab separates the fields and a
// newline ends a candidate.
std::string oneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

// How the words after the command reached read as flags and positional words.
struct WordScan {
  std::vector<std::string> positional;
  std::set<std::string> givenFlags;  // long names
  bool valueExpected = false;        // the last word is a flag awaiting its value
};

// Reads the words without judging them: unknown flags cause no error, since a half-typed line must
// still get candidates. The word under the cursor is not among them.
WordScan scanWords(const Command& command, const std::vector<std::string>& words) {
  WordScan scan;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // After "--" everything is positional, even words that begin with a dash, so the scan can
    // stop.
    if (word == "--") {
      scan.positional.insert(scan.positional.end(), words.begin() + static_cast<long>(i) + 1,
                             words.end());
      return scan;
    }
    // A lone "-" is too short to be a flag and counts as a positional word.
    if (word.size() < 2 || word[0] != '-') {
      scan.positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      // Stores the name without dashes or value: in "--output=x" the '=' is at 8, so six
      // characters from position 2 give "output". Without '=' the count is huge and substr stops
      // at the end of the word.
      scan.givenFlags.insert(word.substr(2, word.find('=') - 2));
    } else {
      // Shorthands can be grouped in one word, so each letter is looked up and recorded under its
      // long name; letters with no flag are skipped.
      for (char c : word.substr(1)) {
        if (const Flag* flag = command.Flags().LookupShorthand(c))
          scan.givenFlags.insert(flag->name);
      }
    }
    // The word after such a flag is its value, so it is skipped and not counted as positional. If
    // there is no such word, the value is what is being typed now.
    if (TakesValueWord(command, word)) {
      if (i + 1 == words.size()) scan.valueExpected = true;
      ++i;
    }
  }
  return scan;
}

std::vector<Candidate> childCandidates(const Command& parent, const std::string& current) {
  std::vector<const Command*> children;
  for (const auto& child : parent.Children()) {
    if (!child->IsAvailable() && child->Name() != "help") continue;
    // A prefix test: an empty current word compares zero characters and matches every child.
    // Aliases are not offered.
    if (child->Name().compare(0, current.size(), current) == 0) children.push_back(child.get());
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::vector<Candidate> candidates;
  for (const Command* child : children)
    candidates.push_back({child->Name(), oneLine(child->Short())});
  return candidates;
}

std::vector<Candidate> flagCandidates(const Command& command, const WordScan& scan,
                                      const std::string& current) {
  std::vector<Candidate> candidates;
  for (const Flag* flag : command.Flags().All()) {
    // A flag already on the line is not offered again, whether it was given in long or short form.
    if (flag->hidden || scan.givenFlags.count(flag->name) > 0) continue;
    std::string longForm = "--" + flag->name;
    // "-" is a prefix of both forms and can yield two candidates per flag, "--" matches long forms
    // only, and "-v" matches just that shorthand.
    if (longForm.compare(0, current.size(), current) == 0) {
      candidates.push_back({longForm, oneLine(flag->usage)});
    }
    std::string shortForm = std::string("-") + flag->shorthand;
    if (flag->shorthand != '\0' && shortForm.compare(0, current.size(), current) == 0) {
      candidates.push_back({shortForm, oneLine(flag->usage)});
    }
  }
  return candidates;
}

int completeAction(const Invocation& inv) {
  std::vector<std::string> words = inv.args;
  std::string current;
  if (!words.empty()) {
    // The last word is the one still being typed, so it is split off as the prefix to complete.
    // The words before it decide which command is meant.
    current = words.back();
    words.pop_back();
  }
  // Both request names run this same action; the name used for the call is what tells whether
  // descriptions are wanted.
  const bool descriptions = inv.calledAs != kCompleteNoDescName;
  for (const Candidate& c : CompletionCandidates(inv.command.Root(), words, current)) {
    inv.out << c.value;
    if (descriptions && !c.description.empty()) inv.out << '\t' << c.description;
    inv.out << '\n';
  }
  return 0;
}

}  // namespace

bool IsCompletionRequestWord(std::string_view word) {
  return word == kCompleteRequestName || word == kCompleteNoDescName;
}

// The root's name is copied into the help texts now, while the script action looks the root up
// when it runs. The new command must therefore be attached to the tree before it is used.
std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
  auto completion = std::make_unique<Command>("completion");
  completion->SetShort("Generate the autocompletion script for the specified shell")
      .SetLong("Generate the autocompletion script for " + root.Name() +
               " for the specified shell.\nSee each sub-command's help for details on how to use "
               "the generated script.\n");
  for (const char* shell : kShells) completion->AddCommand(newShellCommand(shell, root.Name()));
  return completion;
}

// Flag parsing is off because the arguments are another command's line: a --help or an unknown
// flag in it must reach the action as a plain word instead of being handled here.
std::unique_ptr<Command> NewCompletionRequestCommand() {
  auto request = std::make_unique<Command>(std::string(kCompleteRequestName) + " [command-line]");
  request->SetShort("Request shell completion choices for the specified command-line")
      .SetLong(
          "Request shell completion choices for the specified command-line.\n"
          "The completion scripts call this command; it prints one choice per line.")
      .SetAliases({std::string(kCompleteNoDescName)})
      .SetHidden(true)
      .SetFlagParsing(false)
      .SetAction(completeAction);
  return request;
}

std::vector<Candidate> CompletionCandidates(Command& root, const std::vector<std::string>& words,
                                            const std::string& current) {
  Resolution r = Resolve(root, words);
  Command& command = *r.command;
  // Must come before the scan and the flag listing, so that -h is recognised and --help is
  // offered. Repeated calls are harmless, as an existing help flag is kept.
  command.AddHelpFlag();
  WordScan scan = scanWords(command, r.words);
  // The value of a flag is free text here, so nothing is suggested. This has to be checked before
  // the dash test, since a value may begin with a dash as well.
  if (scan.valueExpected) return {};
  if (!current.empty() && current[0] == '-') return flagCandidates(command, scan, current);
  // The arguments of the root's help command name another command, so they are resolved from the
  // root again: after "help completion" the candidates are that command's children. A word that
  // leads nowhere gives none.
  if (command.Name() == "help" && command.Parent() == &root) {
    Resolution topic = Resolve(root, scan.positional);
    if (topic.strayWord) return {};
    return childCandidates(*topic.command, current);
  }
  // A child's name has to follow its parent directly, so once another positional word is present
  // no child can be meant.
  if (!scan.positional.empty()) return {};
  return childCandidates(command, current);
}

}  // namespace tavo::cli
