#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/actions.h"
#include "config/config.h"

namespace tavo::cmd {
namespace {

// A key that fills nothing does not make the file invalid, but what it was
// meant to set stays unset: said before the verdict.
void warnUnknownKeys(const std::vector<config::UnknownKey>& keys, std::ostream& out) {
  for (const auto& k : keys) {
    out << "Warning: unknown configuration key " << config::Quoted(k.key);
    if (!k.suggestion.empty()) out << " (did you mean " << config::Quoted(k.suggestion) << "?)";
    out << "\n";
  }
}

}  // namespace

int ValidateConfigAt(const std::string& path, std::ostream& out) {
  config::LoadResult loaded = config::LoadConfig(path);
  warnUnknownKeys(loaded.unknownKeys, out);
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
