#include "cmd/execute.h"

namespace tavo::cmd {

int Execute(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace tavo::cmd
