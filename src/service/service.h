// The systemd service that runs `tavo-connect daemon` at boot, and the
// commands that set it up and look after it: install, uninstall, start,
// stop, restart, status and logs.
//
// Every line these commands print goes to standard output. Outside tools
// (systemctl, journalctl) are started by name through PATH, either quiet
// (all three streams on the null device) or attached (standard output and
// error shared with the program, standard input on the null device).
// None of these operations loads the configuration. All run on the calling
// thread and wait for every tool they start.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace tavo::service {

/// The systemd unit that runs the daemon.
inline constexpr const char* kServiceName = "tavo-connect.service";
/// Where the unit file is written.
inline constexpr const char* kUnitFilePath = "/etc/systemd/system/tavo-connect.service";
/// Where the unit expects the executable (and where `update` places it).
inline constexpr const char* kExecutablePath = "/usr/local/bin/tavo-connect";
/// The drop-in beside the unit: restarts that never give up, and the
/// daemon's sandbox.
inline constexpr const char* kDropInPath =
    "/etc/systemd/system/tavo-connect.service.d/10-tavo-connect.conf";

/// The places the service commands work on. The program always uses the
/// defaults; tests pass their own temporary paths.
struct Settings {
  std::string unitFilePath = kUnitFilePath;
  std::string dropInPath = kDropInPath;
  std::string executablePath = kExecutablePath;
  /// `install` calls the service started once systemd has shown it running,
  /// without a restart in between, for this long. `systemctl start` itself
  /// returns only once the daemon has told systemd that it watches its
  /// directories (Type=notify), so one look that it still runs is enough.
  std::chrono::milliseconds startSettle = std::chrono::milliseconds(0);
  /// ... and gives up waiting for that after this long in all.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(30);
  /// How often it asks systemd for the service's state meanwhile.
  std::chrono::milliseconds startPoll = std::chrono::milliseconds(250);
  /// Base address of the release registry (no trailing slash); the default
  /// is "https://" + the build's registry host + the package path.
  std::string registryBase = DefaultRegistryBase();
  /// The key releases are signed with: the base64 text of a raw 32-byte
  /// Ed25519 public key. Empty: `update` accepts releases without a
  /// signature (a development build). The command fills in the key the
  /// build carries.
  std::string updatePublicKey;
  /// How long a downloaded release's `version` may run before it is killed
  /// and the release refused.
  std::chrono::milliseconds trialTimeout = std::chrono::seconds(10);
  /// The version of the running program (the build's), which `update`
  /// compares "latest" with.
  std::string runningVersion = BuildVersion();

  static std::string DefaultRegistryBase();
  static std::string BuildVersion();
};

/// The unit file's text for an executable at `executablePath` (186 bytes
/// for the default path), ending with one line feed.
std::string ServiceContent(const std::string& executablePath);

/// The drop-in's text: [Unit] StartLimitIntervalSec=0 and, for [Service],
/// Type=notify (systemd waits until the daemon watches, and shows its status
/// line), the watchdog, a few seconds between restarts and the sandbox the
/// daemon runs in.
std::string DropInContent();

/// What systemd tells about the service (`systemctl show` properties).
struct ServiceState {
  std::string activeState;  // active, activating, failed, inactive, ...
  std::string subState;     // running, auto-restart, dead, ...
  std::string result;       // success, exit-code, signal, ...
  int execMainCode = 0;     // how the main process ended: 1 exited, 2 killed, 3 dumped
  int execMainStatus = 0;   // its exit status or signal number
  long execMainPid = 0;
  long restarts = 0;  // NRestarts

  /// Parses `systemctl show` output (Key=Value lines; unknown keys ignored).
  static ServiceState Parse(const std::string& text);
  /// Running, not between restarts.
  bool Running() const { return activeState == "active" && subState == "running"; }
  /// "activating (auto-restart), result exit-code, exit status 1, 3 restarts"
  std::string Describe() const;
};

/// Runs "systemctl" with `args` in quiet mode, waits, and ignores the outcome.
void RunSystemctl(const std::vector<std::string>& args);

/// `install`: writes the unit file (created 0644 less umask; an existing file
/// is truncated and keeps its mode) and the drop-in (0644, replaced
/// atomically), then systemctl daemon-reload, enable and start, quiet, and
/// watches the service until it has stayed running for `startSettle`. Stops
/// at the first failure with its one failure line; nothing done before is
/// undone. A service that does not start (systemctl start fails once the
/// daemon has ended before it watched) or does not keep running is
/// reported with systemd's view of it, and with how to place the
/// executable when it is missing.
void RunInstall(const Settings& settings, std::ostream& out);

/// `uninstall`: stops and disables the service (outcomes ignored), removes
/// the unit file and the drop-in with its directory when that is empty (a
/// missing file is fine, any other failure is a warning),
/// reloads systemd and prints the closing line. Leaves the executable.
void RunUninstall(const Settings& settings, std::ostream& out);

/// `start`, `stop`, `restart`: systemctl <verb> tavo-connect.service,
/// attached. Return 1 when the tool fails or cannot be started, else 0.
/// They print nothing of their own.
int RunStart();
int RunStop();
int RunRestart();
/// `status`: systemctl status tavo-connect.service, attached; always 0.
int RunStatus();
/// `logs`: journalctl -u tavo-connect.service -f -n 50, attached; returns 1
/// when the tool fails or cannot be started, else 0. Ends when journalctl
/// ends (normally when the operator interrupts it).
int RunLogs();

}  // namespace tavo::service
