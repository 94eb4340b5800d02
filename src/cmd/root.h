// The tavo-connect command tree: every command's name, texts and flags in
// one table, each bound to its action.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tavo::cmd {

/// A fresh tree: the root "tavo-connect" and its twelve commands in their
/// listed order. The default commands (help, completion) are attached by
/// cli::Run.
std::unique_ptr<cli::Command> NewRootCommand();

}  // namespace tavo::cmd
