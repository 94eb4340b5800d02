// Running outside tools (systemctl, journalctl, curl) by name through PATH,
// with execvp and never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavo::base {

/// Where a child's standard stream goes.
enum class Stream { Null, Inherit };

struct ProcessOptions {
  Stream in = Stream::Null;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  /// When not 0: no file the program writes may grow beyond this many
  /// bytes (RLIMIT_FSIZE, set in the child before exec, with SIGXFSZ
  /// ignored so that the program's write fails with EFBIG and it ends with
  /// its own error instead of being killed).
  std::uint64_t maxFileBytes = 0;
};

/// Runs `name` with `args` (without argv[0]), searching PATH, and waits.
/// Errors: `exec: "name": executable file not found in $PATH`, "exit status N",
/// "signal: <name>" (e.g. "signal: killed"), or a system error.
Status RunTool(const std::string& name, const std::vector<std::string>& args,
               const ProcessOptions& opts);

/// How a run with captured output ended.
struct CapturedRun {
  /// Ok, "exit status N" or "signal: <name>", as for RunTool.
  Status status;
  /// The exit code, or -1 when the program was ended by a signal.
  int exitCode = -1;
  /// True when the program was killed because `timeout` passed.
  bool timedOut = false;
  /// The first `maxOutput` bytes the program wrote to standard output.
  std::string out;
};

/// Runs `name` (resolved as for RunTool) with `args`, standard input and
/// error on the null device and standard output captured, in a process group
/// of its own. When `timeout` passes first, the whole group is killed
/// (SIGKILL); when the program ends, whatever it left running in its group
/// is killed too, so nothing it started outlives the call. Output beyond
/// `maxOutput` bytes is read and dropped. Errors (as a Result): the program
/// cannot be found or started, or a system error while running it; how the
/// program itself ended is in the CapturedRun.
Result<CapturedRun> RunCaptured(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout, std::size_t maxOutput = 65536);

}  // namespace tavo::base
