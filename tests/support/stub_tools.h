// Recording stand-ins for the outside tools the program starts (systemctl,
// journalctl, curl). Each call appends one line to a calls file, the tool's
// name and its arguments separated by single spaces, notes what its standard
// input is, and writes a marker line to standard output and to standard
// error so a test can see where the tool's streams went:
//
//   <tool> stdout: <args>        (on standard output)
//   <tool> stderr: <args>        (on standard error)
//
// systemctl and journalctl exit with the code set by FailWith (default 0).
// "systemctl show" also prints the service's properties as set by ShowState
// (default: kRunning, a service that runs and never restarted).
// curl takes the last argument as the URL and "-o FILE" as the destination;
// it copies the bytes given to Serve for the URL's last path element into
// FILE and exits 0 (or with the code given to Serve), and for any other URL
// prints "curl: (22) The requested URL returned error: 404" on standard
// error and exits 22 without writing FILE.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavo::testing {

class StubTools {
 public:
  /// Keeps the calls file and the behaviour settings in `stateDir` (created).
  explicit StubTools(std::string stateDir);

  /// The script text of the stub for `tool` ("systemctl", "journalctl",
  /// "curl").
  std::string Script(const std::string& tool) const;
  /// Writes all three stubs, mode 0755, into `binDir` (created).
  void InstallInto(const std::string& binDir) const;

  /// Makes `tool` exit with `code` when its first argument is `firstArg`
  /// ("" = any call without a more specific setting).
  void FailWith(const std::string& tool, const std::string& firstArg, int code) const;
  /// What "systemctl show" prints: Key=Value lines. "@N@" stands for the
  /// number of show calls so far (NRestarts=@N@: a service restarted
  /// between any two looks).
  void ShowState(const std::string& properties) const;
  static constexpr const char* kRunning =
      "ActiveState=active\nSubState=running\nResult=success\nExecMainCode=0\n"
      "ExecMainStatus=0\nExecMainPID=4242\nNRestarts=0\n";

  /// Makes curl end by `signal` (e.g. "TERM") for URLs ending in `name`.
  void KillCurl(const std::string& name, const std::string& signal) const;
  /// Makes curl write `bytes` for URLs whose last path element is `name`,
  /// then exit with `exitCode`.
  void Serve(const std::string& name, const std::string& bytes, int exitCode = 0) const;

  /// The recorded calls, one per element, in order.
  std::vector<std::string> Calls() const;
  /// What each call had as standard input, in order: the target of its
  /// fd 0 ("/dev/null", "pipe:[...]", a file) or "closed".
  std::vector<std::string> Stdins() const;

 private:
  std::string dir_;
};

/// Puts `dir` first on this process's PATH (or, with `replace`, makes PATH
/// exactly `dir`) until destruction, then restores the old PATH.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir, bool replace = false);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

/// What was written to this process's standard output and error while a
/// function ran (file descriptors 1 and 2 point at files meanwhile).
struct Captured {
  std::string out;
  std::string err;
};
Captured CaptureStdStreams(const std::function<void()>& fn);

/// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);

}  // namespace tavo::testing
