/*
 * Turns the process's arguments, without the program name, into one run of the command tree and
 * flushes both streams before returning its status.
 */
#include "cmd/execute.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cmd/root.h"

namespace tavo::cmd {

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::unique_ptr<cli::Command> root = NewRootCommand();
  int status = cli::Run(*root, args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace tavo::cmd
