#include "cmd/actions.h"

namespace tavo::cmd {

// The commands below are bound to their modules as those arrive; until then
// each one does nothing and succeeds.

int ConfigCommand(const cli::Invocation& /*inv*/) { return 0; }

int DaemonCommand(const cli::Invocation& /*inv*/) { return 0; }

int InstallCommand(const cli::Invocation& /*inv*/) { return 0; }

int UninstallCommand(const cli::Invocation& /*inv*/) { return 0; }

int StartCommand(const cli::Invocation& /*inv*/) { return 0; }

int StopCommand(const cli::Invocation& /*inv*/) { return 0; }

int RestartCommand(const cli::Invocation& /*inv*/) { return 0; }

int StatusCommand(const cli::Invocation& /*inv*/) { return 0; }

int LogsCommand(const cli::Invocation& /*inv*/) { return 0; }

int UpdateCommand(const cli::Invocation& /*inv*/, const std::string& /*version*/) { return 0; }

}  // namespace tavo::cmd
