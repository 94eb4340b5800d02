/*
 * Prints the version and architecture held in the build constants, then reports success.
 */
#include <ostream>

#include "build_info.h"
#include "cmd/actions.h"

namespace tavo::cmd {

int VersionCommand(const cli::Invocation& inv) {
  inv.out << "tavo-connect Version: " << build::kVersion << "\n"
          << "Architecture: linux/" << build::kArch << "\n";
  return 0;
}

}  // namespace tavo::cmd
