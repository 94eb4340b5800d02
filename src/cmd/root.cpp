/*
 * Builds the command tree that the runner works on. A helper turns a name, a short text and an
 * action into a command and moves it into the root, which serves the commands without flags of
 * their own. The update command has its own builder because it also declares a flag and an
 * example. Each call builds everything anew, so two trees share no command objects.
 */
#include "cmd/root.h"

#include "cmd/actions.h"

namespace tavo::cmd {
namespace {

void addCommand(cli::Command& root, const char* name, const char* shortText, cli::Action action) {
  auto command = std::make_unique<cli::Command>(name);
  command->SetShort(shortText).SetAction(std::move(action));
  root.AddCommand(std::move(command));
}

std::unique_ptr<cli::Command> newUpdateCommand() {
  auto update = std::make_unique<cli::Command>("update");
  update->SetShort("Download the latest binary and restart the service")
      .SetExample("  tavo-connect update\n  tavo-connect update --version v1.2.3")
      .SetAction([](const cli::Invocation& inv) {
        // Read when the action runs, from the command being invoked, so it yields the value given
        // on the command line, or "latest" without one.
        const std::string updateVersion = inv.command.Flags().GetString("version");
        return UpdateCommand(inv, updateVersion);
      });
  // The name must match the one the action looks up above: both are plain strings, and the
  // compiler does not check one against the other.
  update->Flags().AddString("version", '\0', "latest",
                            "Version to download (e.g. v1.2.3), defaults to latest");
  return update;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("tavo-connect");
  root->SetShort("Watches directories and uploads files to APIs")
      .SetLong(
          "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the "
          "Norvel API.")
      .SetAliases({"norvel-tavo-connect", "ntc", "nvtc", "tavoc"});
  // The order of registration is the order of suggestions for a mistyped word.
  addCommand(*root, "config", "Create or update the local configuration", ConfigCommand);
  addCommand(*root, "daemon", "Run the file watcher in foreground mode", DaemonCommand);
  addCommand(*root, "install", "Install and start the systemd service", InstallCommand);
  addCommand(*root, "logs", "Show recent service logs and follow output", LogsCommand);
  addCommand(*root, "restart", "Restart the tavo-connect service", RestartCommand);
  addCommand(*root, "start", "Start the tavo-connect service", StartCommand);
  addCommand(*root, "status", "Show the status of the tavo-connect service", StatusCommand);
  addCommand(*root, "stop", "Stop the tavo-connect service", StopCommand);
  addCommand(*root, "uninstall", "Remove the service from systemd", UninstallCommand);
  root->AddCommand(newUpdateCommand());
  addCommand(*root, "validate", "Validate configuration and directory accessibility",
             ValidateCommand);
  addCommand(*root, "version", "Show the installed version", VersionCommand);
  return root;
}

}  // namespace tavo::cmd
