/*
 * Sets up, removes and drives a systemd service by writing two text files and running systemctl
 * and journalctl as child processes. Install writes the unit and its drop-in, has systemd reload
 * and enable them, then starts the service and polls it until one process has stayed up long
 * enough. Uninstall stops and disables the service before it removes the files, and goes on past
 * failures. No state is kept between calls: each look at the service parses fresh `systemctl show`
 * output. Install and uninstall report as text on the given stream, while the single commands let
 * the tool write to the terminal and return an exit code.
 */
#include "service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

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
  // Closed by hand so that an error reported only at close is returned; release() gives up
  // ownership first, so the descriptor is not closed a second time.
  if (close(fd.release()) != 0) return base::SysError("close", path, errno);
  return base::Ok();
}

// Folds the outcome to 0 or 1. The error text is dropped because the tool's own output has already
// gone to the terminal.
int runAttached(const std::string& tool, const std::vector<std::string>& args) {
  return base::RunTool(tool, args, kAttached).ok() ? 0 : 1;
}

// Text that does not start with a number, is empty or is out of range leaves the initial 0; digits
// followed by other text count up to the first other character, so "12abc" gives 12.
long toNumber(const std::string& text) {
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Asks systemd for the service's state.
base::Result<ServiceState> readState() {
  auto run = base::RunCaptured("systemctl",
                               {"show", kServiceName,
                                "--property=ActiveState,SubState,Result,ExecMainCode,"
                                "ExecMainStatus,ExecMainPID,NRestarts"},
                               std::chrono::seconds(30));
  // Two things can fail, the capture itself and the status it carries; the output is parsed only
  // when both are good.
  if (!run) return run.error();
  if (!run->status) return run->status.error();
  return ServiceState::Parse(run->out);
}

// Waits until the service has been running, as the same process, for
// `settle`. Returns nothing when it has, else the reason to give.
std::optional<std::string> watchStart(const Settings& settings) {
  using Clock = std::chrono::steady_clock;
  // Counted from the return of `systemctl start`, so time spent in that command does not use up
  // the timeout. The steady clock keeps a change of the wall clock from moving the deadline.
  const auto deadline = Clock::now() + settings.startTimeout;
  std::optional<Clock::time_point> runningSince;
  ServiceState seen;
  for (;;) {
    auto state = readState();
    if (!state) return "could not read the service's state: " + state.error().Message();
    const auto now = Clock::now();
    if (state->Running()) {
      // A different pid or restart count means the process was replaced between two polls, even if
      // both polls saw it running, so the settle time starts over. With a settle time of 3 s, a
      // process first seen at 0 s and found replaced at 2 s can pass at 5 s at the earliest.
      if (!runningSince || state->execMainPid != seen.execMainPid ||
          state->restarts != seen.restarts) {
        runningSince = now;
      }
      // Tested before the deadline, so a service that has settled by the last poll still counts as
      // started.
      if (now - *runningSince >= settings.startSettle) return std::nullopt;
    } else {
      runningSince.reset();
      // Ended, failed for good, or waiting to be started again: it did
      // not keep running.
      if (state->activeState == "failed" || state->activeState == "inactive" ||
          state->subState == "auto-restart") {
        return state->Describe();
      }
    }
    seen = *state;
    // Reached while the service is in between, such as "activating", or is running but not yet
    // settled. Past the deadline, either is reported as a failure with the state last read.
    if (now >= deadline) return state->Describe();
    std::this_thread::sleep_for(settings.startPoll);
  }
}

// Starts the service: systemctl returns once the daemon has said that it
// watches, or has failed when it ended before. Returns nothing when it runs,
// else the reason to give: what systemd tells of the service, or, when that
// cannot be had, how systemctl failed.
std::optional<std::string> startService(const Settings& settings) {
  base::Status ran = base::RunTool("systemctl", {"start", kServiceName}, kQuiet);
  if (ran) return watchStart(settings);
  auto state = readState();
  // A state that says the service is running would not explain why the start failed, so in that
  // case systemctl's own error is returned instead.
  if (state && !state->Running()) return state->Describe();
  return ran.error().Message();
}

// The path of the running executable, for the hint on placing it.
std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the bare program name stands in, as the result only goes into a hint.
  if (n <= 0) return "tavo-connect";
  return std::string(buf, static_cast<size_t>(n));
}

base::Status writeDropIn(const std::string& path) {
  if (base::Status dir = base::EnsureDir(base::ParentDir(path)); !dir) return dir;
  return base::WriteFileAtomic(path, DropInContent(), 0644);
}

// Removes the drop-in and its directory when nothing else is left there.
base::Status removeDropIn(const std::string& path) {
  // A file that is already gone counts as removed, so uninstall can be repeated.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", path, errno);
  const std::string dir = base::ParentDir(path);
  // rmdir takes only an empty directory, so drop-ins that others put there survive; ENOTEMPTY and
  // EEXIST are the two codes for a directory still in use that way.
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return base::SysError("remove", dir, errno);
  }
  return base::Ok();
}

}  // namespace

std::string Settings::BuildVersion() { return build::kVersion; }

std::string Settings::DefaultRegistryBase() {
  return std::string("https://") + build::kRegistryHost +
         "/api/packages/norvel-admin/generic/norvel-tavo-connect";
}

// The path goes into ExecStart as it is, where systemd splits at white space and expands "%", so
// it must contain neither. Start type, restart delay and start limit are set in the drop-in, not
// here.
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

// Type=notify is what makes `systemctl start` wait for the daemon's ready message, which
// startService builds on; the daemon must also send watchdog messages more often than every 60 s.
// The order of the two SystemCallFilter lines matters: the first sets up an allow list and the "~"
// line takes groups out of it. With SystemCallErrorNumber a refused call fails with EPERM instead
// of killing the daemon.
std::string DropInContent() {
  return "# Written by `tavo-connect install`, removed by `tavo-connect uninstall`.\n"
         "[Unit]\n"
         "# Never give up restarting: a configuration that is missing or being\n"
         "# edited is picked up once it is right.\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "# systemctl start returns once the daemon watches its directories;\n"
         "# its status line shows in systemctl status. A daemon that stops\n"
         "# answering for a minute is killed and started again.\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "WatchdogSec=60\n"
         "RestartSec=5\n"
         "# systemctl reload: the daemon reads its configuration again (it also\n"
         "# does so by itself when the file changes). The shell's own kill: a\n"
         "# minimal system may have no kill program.\n"
         "ExecReload=/bin/sh -c \"kill -HUP ${MAINPID}\"\n"
         "# The daemon reads watched files and writes quarantine copies wherever\n"
         "# they are configured (under /home too): root, but only the DAC override.\n"
         "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=full\n"
         "PrivateMounts=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n";
}

// Keys are matched by name, so the order of the lines does not matter. Unknown keys and lines
// without "=" are skipped, and a property that is absent keeps its default.
ServiceState ServiceState::Parse(const std::string& text) {
  ServiceState state;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "ActiveState")
      state.activeState = value;
    else if (key == "SubState")
      state.subState = value;
    else if (key == "Result")
      state.result = value;
    else if (key == "ExecMainCode")
      state.execMainCode = static_cast<int>(toNumber(value));
    else if (key == "ExecMainStatus")
      state.execMainStatus = static_cast<int>(toNumber(value));
    else if (key == "ExecMainPID")
      state.execMainPid = toNumber(value);
    else if (key == "NRestarts")
      state.restarts = toNumber(value);
  }
  return state;
}

// Builds the text from whichever parts are known. For example, "failed", "failed", "exit-code",
// code 1, status 2 and one restart give "failed (failed), result exit-code, exit status 2,
// restarted 1 time".
std::string ServiceState::Describe() const {
  std::string text = activeState.empty() ? "unknown" : activeState;
  if (!subState.empty()) text += " (" + subState + ")";
  if (!result.empty()) text += ", result " + result;
  // systemd's CLD_* codes for the main process's end.
  if (execMainCode == 1) {
    text += ", exit status " + std::to_string(execMainStatus);
  } else if (execMainCode == 2 || execMainCode == 3) {
    // For codes 2 (killed) and 3 (dumped core) the status is a signal number: 6 becomes "SIGABRT".
    // A number without a name yields null and is printed as digits.
    const char* name = sigabbrev_np(execMainStatus);
    text += std::string(", signal: ") +
            (name ? std::string("SIG") + name : std::to_string(execMainStatus));
  }
  if (restarts > 0)
    text += ", restarted " + std::to_string(restarts) + (restarts == 1 ? " time" : " times");
  return text;
}

void RunSystemctl(const std::vector<std::string>& args) {
  (void)base::RunTool("systemctl", args, kQuiet);
}

// The first failure is reported and ends the install. What earlier steps wrote stays in place, and
// another run writes both files again.
void RunInstall(const Settings& settings, std::ostream& out) {
  out << "Setting up systemd service...\n";
  base::Status written =
      writeUnitFile(settings.unitFilePath, ServiceContent(settings.executablePath));
  if (!written) {
    out << "Failed to write service file (sudo required): " << written.error().Message() << "\n";
    return;
  }
  if (base::Status dropIn = writeDropIn(settings.dropInPath); !dropIn) {
    out << "Failed to write service file (sudo required): " << dropIn.error().Message() << "\n";
    return;
  }
  struct Step {
    std::vector<std::string> args;
    const char* failure;
  };
  // The reload comes after both files are written and before enable and start, so that systemd
  // works from the new text.
  const Step steps[] = {
      {{"daemon-reload"}, "Failed to reload systemd: "},
      {{"enable", kServiceName}, "Failed to enable service: "},
  };
  for (const Step& step : steps) {
    base::Status ran = base::RunTool("systemctl", step.args, kQuiet);
    if (!ran) {
      out << step.failure << ran.error().Message() << "\n";
      return;
    }
  }
  if (std::optional<std::string> failed = startService(settings)) {
    out << "Failed to start service: " << *failed;
    struct stat st {};
    // Only adds a hint to a failure already being reported. The suggested command copies the
    // running program to the path that ExecStart names.
    if (stat(settings.executablePath.c_str(), &st) != 0) {
      out << "; " << settings.executablePath
          << " does not exist: put this executable there with 'sudo install -m 0755 " << selfPath()
          << " " << settings.executablePath << "' and run install again";
    }
    out << "\n";
    return;
  }
  out << "Service installed and started successfully.\n";
}

// Stop and disable come first because disable reads the unit's [Install] section, and the reload
// comes last so that systemd drops the removed files. Failed removals are only warnings, so the
// later steps still run.
void RunUninstall(const Settings& settings, std::ostream& out) {
  out << "Running uninstall...\n";
  RunSystemctl({"stop", kServiceName});
  RunSystemctl({"disable", kServiceName});
  if (unlink(settings.unitFilePath.c_str()) != 0 && errno != ENOENT) {
    base::Error err = base::SysError("remove", settings.unitFilePath, errno);
    out << "Warning: failed to remove service file: " << err.Message() << "\n";
  }
  if (base::Status removed = removeDropIn(settings.dropInPath); !removed) {
    out << "Warning: failed to remove service file: " << removed.error().Message() << "\n";
  }
  RunSystemctl({"daemon-reload"});
  out << "Service removed from systemd. To delete the binary, run 'sudo rm "
      << settings.executablePath << "'.\n";
}

int RunStart() { return runAttached("systemctl", {"start", kServiceName}); }
int RunStop() { return runAttached("systemctl", {"stop", kServiceName}); }
int RunRestart() { return runAttached("systemctl", {"restart", kServiceName}); }

// `systemctl status` also exits non-zero for a service that is merely stopped, which is an answer
// rather than an error, so the result is ignored.
int RunStatus() {
  (void)runAttached("systemctl", {"status", kServiceName});
  return 0;
}

// Shows the last 50 lines and then follows the journal, so the call blocks until journalctl ends,
// usually by the operator's interrupt.
int RunLogs() { return runAttached("journalctl", {"-u", kServiceName, "-f", "-n", "50"}); }

}  // namespace tavo::service
