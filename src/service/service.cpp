#include "service/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/process.h"
#include "build_info.h"

namespace tavo::service {
namespace {

using base::ProcessOptions;
using base::Stream;

// Quiet: nothing the tool writes reaches the operator.
constexpr ProcessOptions kQuiet{Stream::Null, Stream::Null, Stream::Null};
// Attached: the tool talks to the operator's terminal directly.
constexpr ProcessOptions kAttached{Stream::Null, Stream::Inherit, Stream::Inherit};

// Creates the file 0644 (less umask) or truncates it, keeping the mode an
// existing file has.
base::Status writeUnitFile(const std::string& path, const std::string& content) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::SysError("open", path, errno);
  if (int err = base::WriteAll(fd.get(), content); err != 0) {
    return base::SysError("write", path, err);
  }
  if (close(fd.release()) != 0) return base::SysError("close", path, errno);
  return base::Ok();
}

int runAttached(const std::string& tool, const std::vector<std::string>& args) {
  return base::RunTool(tool, args, kAttached).ok() ? 0 : 1;
}

}  // namespace

std::string Settings::BuildVersion() { return build::kVersion; }

std::string Settings::DefaultRegistryBase() {
  return std::string("https://") + build::kRegistryHost +
         "/api/packages/norvel-admin/generic/norvel-tavo-connect";
}

std::string ServiceContent(const std::string& executablePath) {
  return "[Unit]\n"
         "Description=tavo-connect File Listener\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         executablePath +
         " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void RunSystemctl(const std::vector<std::string>& args) {
  (void)base::RunTool("systemctl", args, kQuiet);
}

void RunInstall(const Settings& settings, std::ostream& out) {
  out << "Setting up systemd service...\n";
  base::Status written =
      writeUnitFile(settings.unitFilePath, ServiceContent(settings.executablePath));
  if (!written) {
    out << "Failed to write service file (sudo required): " << written.error().Message() << "\n";
    return;
  }
  struct Step {
    std::vector<std::string> args;
    const char* failure;
  };
  const Step steps[] = {
      {{"daemon-reload"}, "Failed to reload systemd: "},
      {{"enable", kServiceName}, "Failed to enable service: "},
      {{"start", kServiceName}, "Failed to start service: "},
  };
  for (const Step& step : steps) {
    base::Status ran = base::RunTool("systemctl", step.args, kQuiet);
    if (!ran) {
      out << step.failure << ran.error().Message() << "\n";
      return;
    }
  }
  out << "Service installed and started successfully.\n";
}

void RunUninstall(const Settings& settings, std::ostream& out) {
  out << "Running uninstall...\n";
  RunSystemctl({"stop", kServiceName});
  RunSystemctl({"disable", kServiceName});
  if (unlink(settings.unitFilePath.c_str()) != 0 && errno != ENOENT) {
    base::Error err = base::SysError("remove", settings.unitFilePath, errno);
    out << "Warning: failed to remove service file: " << err.Message() << "\n";
  }
  RunSystemctl({"daemon-reload"});
  out << "Service removed from systemd. To delete the binary, run 'sudo rm "
      << settings.executablePath << "'.\n";
}

int RunStart() { return runAttached("systemctl", {"start", kServiceName}); }
int RunStop() { return runAttached("systemctl", {"stop", kServiceName}); }
int RunRestart() { return runAttached("systemctl", {"restart", kServiceName}); }

int RunStatus() {
  (void)runAttached("systemctl", {"status", kServiceName});
  return 0;
}

int RunLogs() { return runAttached("journalctl", {"-u", kServiceName, "-f", "-n", "50"}); }

}  // namespace tavo::service
