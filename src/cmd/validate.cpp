/*
 * Checks a configuration file in two stages, loading and then validation, and reports the first
 * stage that fails.
 */
#include <ostream>

#include "cmd/actions.h"
#include "config/config.h"

namespace tavo::cmd {

int ValidateConfigAt(const std::string& path, std::ostream& out) {
  config::LoadResult loaded = config::LoadConfig(path);
  // Has to come before validation: the record is returned even with an error, then perhaps only
  // partly filled.
  if (loaded.error) {
    out << "Failed to load configuration: " << loaded.error->Message() << "\n";
    return 1;
  }
  if (base::Status valid = config::ValidateConfig(loaded.config); !valid.ok()) {
    out << "Configuration is invalid: " << valid.error().Message() << "\n";
    return 1;
  }
  out << "Configuration is valid.\n";
  return 0;
}

int ValidateCommand(const cli::Invocation& inv) {
  return ValidateConfigAt(config::kConfigPath, inv.out);
}

}  // namespace tavo::cmd
