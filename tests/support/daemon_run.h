// Shared pieces of the end-to-end tests of `tavo-connect daemon`: the real
// executable in a sandbox whose /etc holds the configuration, watching
// directories of a temporary tree and uploading to a local HTTP server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/sandbox.h"

namespace tavo::testing {

/// Writes (or, with `append`, appends) `data` to `path`.
void WriteFile(const std::string& path, const std::string& data, bool append = false);

/// The log's lines without their time field, in order.
std::vector<std::string> LogRecords(const std::string& out);

/// Peak resident memory (VmHWM) of process `pid` in KiB; -1 when unknown.
long PeakRssKiB(int pid);

/// A sandbox with a JSON, a PDF and a quarantine directory under its work
/// tree and a configuration pointing at them.
class DaemonRun {
 public:
  DaemonRun();

  /// Writes the configuration file the daemon reads, mode 0600.
  void Configure(const std::string& url, const std::string& jsonDir, const std::string& pdfDir);
  /// Configure(url, jsonDir, pdfDir) with this run's directories.
  void Configure(const std::string& url) { Configure(url, jsonDir, pdfDir); }

  /// Starts the daemon and waits (bounded) until it watches its directories.
  std::unique_ptr<SandboxProcess> Start();

  /// Sends `sig` and waits (bounded) for the end of the process.
  static RunResult Stop(SandboxProcess& proc, int sig);

  /// Waits (bounded) until `text` occurs `n` times in the output.
  static bool WaitCount(SandboxProcess& proc, const std::string& text, int n,
                        std::chrono::milliseconds limit = std::chrono::seconds(15));

  Sandbox box;
  std::string jsonDir, pdfDir, quarantine;
};

}  // namespace tavo::testing
