#include "cmd/actions.h"

#include <unistd.h>

#include "build_info.h"
#include "config/wizard.h"
#include "daemon/daemon.h"
#include "service/service.h"
#include "service/update.h"

namespace tavo::cmd {

// Each command is a thin binding to its module; the modules print or log
// their own failures and the exit status follows the command's rule.

int ConfigCommand(const cli::Invocation& inv) {
  config::TerminalEcho echo(STDIN_FILENO);
  config::RunConfig(config::WizardIo{config::stdinReader, inv.out, config::kConfigPath, &echo});
  return 0;
}

int DaemonCommand(const cli::Invocation& /*inv*/) { return daemon::RunDaemon(); }

int InstallCommand(const cli::Invocation& inv) {
  service::RunInstall(service::Settings{}, inv.out);
  return 0;
}

int UninstallCommand(const cli::Invocation& inv) {
  service::RunUninstall(service::Settings{}, inv.out);
  return 0;
}

int StartCommand(const cli::Invocation& /*inv*/) { return service::RunStart(); }

int StopCommand(const cli::Invocation& /*inv*/) { return service::RunStop(); }

int RestartCommand(const cli::Invocation& /*inv*/) { return service::RunRestart(); }

int StatusCommand(const cli::Invocation& /*inv*/) { return service::RunStatus(); }

int LogsCommand(const cli::Invocation& /*inv*/) { return service::RunLogs(); }

int UpdateCommand(const cli::Invocation& inv, const std::string& version) {
  service::Settings settings;
  settings.updatePublicKey = build::UpdatePublicKey();
  service::RunUpdate(version, settings, inv.out);
  return 0;
}

}  // namespace tavo::cmd
