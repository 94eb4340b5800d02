#pragma once

namespace tavo::cmd {

/// Builds the command tree, runs the command line and returns the process's
/// exit status (actions may also end the process themselves).
int Execute(int argc, char** argv);

}  // namespace tavo::cmd
