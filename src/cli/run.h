// Running one command line against a command tree: the default commands,
// flag parsing, help, errors and the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"

namespace tavo::cli {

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
