#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "cmd/actions.h"
#include "config/config.h"

namespace tavo::cmd {
namespace {

// `s` in double quotes, with a backslash before a double quote or a
// backslash and control characters escaped, so that the key reads as it is.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      base::AppendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A key that fills nothing does not make the file invalid, but what it was
// meant to set stays unset: said before the verdict.
void warnUnknownKeys(const std::vector<config::UnknownKey>& keys, std::ostream& out) {
  for (const auto& k : keys) {
    out << "Warning: unknown configuration key " << quoted(k.key);
    if (!k.suggestion.empty()) out << " (did you mean " << quoted(k.suggestion) << "?)";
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
