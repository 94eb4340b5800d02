// Running outside tools (systemctl, journalctl, curl) by name through PATH,
// with execvp and never through a shell.
#pragma once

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
};

/// Runs `name` with `args` (without argv[0]), searching PATH, and waits.
/// Errors: `exec: "name": executable file not found in $PATH`, "exit status N",
/// "signal: <name>" (e.g. "signal: killed"), or a system error.
Status RunTool(const std::string& name, const std::vector<std::string>& args,
               const ProcessOptions& opts);

}  // namespace tavo::base
