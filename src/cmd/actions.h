// The actions of the tavo-connect commands, one function per command. Each
// handles its own failures (prints or logs them) and returns the process's
// exit status; none reads the positional words.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/command.h"

namespace tavo::cmd {

int ConfigCommand(const cli::Invocation& inv);
int DaemonCommand(const cli::Invocation& inv);
int InstallCommand(const cli::Invocation& inv);
int UninstallCommand(const cli::Invocation& inv);
int StartCommand(const cli::Invocation& inv);
int StopCommand(const cli::Invocation& inv);
int RestartCommand(const cli::Invocation& inv);
int StatusCommand(const cli::Invocation& inv);
int LogsCommand(const cli::Invocation& inv);
/// `version` is the value of --version ("latest" unless given).
int UpdateCommand(const cli::Invocation& inv, const std::string& version);

/// "tavo-connect Version: <version>" and "Architecture: linux/<arch>" of
/// this build on `inv.out`; 0.
int VersionCommand(const cli::Invocation& inv);
/// ValidateConfigAt(the configuration file, inv.out).
int ValidateCommand(const cli::Invocation& inv);

/// Loads and validates the configuration file at `path`, prints the one
/// line of outcome on `out` and returns 0 when it is valid, else 1. Creates
/// missing directories and probes them (see config::ValidateConfig). Before
/// that line, one line per key of the file that fills no setting:
/// "Warning: unknown configuration key \"<key>\"", followed by " (did you
/// mean \"<known key>\"?)" when one is near (config::nearestKey); such keys
/// do not change the outcome.
int ValidateConfigAt(const std::string& path, std::ostream& out);

}  // namespace tavo::cmd
