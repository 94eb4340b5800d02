#include "config/wizard.h"

#include <iostream>

#include "base/fs.h"

namespace tavo::config {
namespace {

// Byte length of the white-space character that starts at `text[i]`, or 0.
// The multi-byte ones are the Unicode spaces an operator may paste along
// with a value (no-break space, the typographic spaces, ideographic space).
size_t spaceAt(std::string_view text, size_t i) {
  auto at = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  unsigned b0 = at(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    unsigned b2 = at(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

struct Field {
  const char* label;
  std::string Config::*value;
  bool optional;
  bool secret;
};

constexpr Field kFields[] = {
    {"Norvel WebAPI URL", &Config::api_url, false, false},
    {"API Key", &Config::api_key, false, true},
    {"Path to JSON directory (e.g. /home/pi/jsons)", &Config::json_dir, false, false},
    {"Path to PDF directory (optional, e.g. /home/pi/pdfs)", &Config::pdf_dir, true, false},
    {"Path to quarantine directory (optional, e.g. /home/pi/quarantine)", &Config::quarantine_dir,
     true, false},
};

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  for (size_t n; !text.empty() && (n = spaceAt(text, 0)) != 0;) text.remove_prefix(n);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (spaceAt(text, text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string MaskKey(std::string_view key) {
  auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  if (key.size() >= 12 && printable(key[key.size() - 2]) && printable(key.back())) {
    return "****" + std::string(key.substr(key.size() - 2));
  }
  return "****";
}

std::string PromptField(const WizardIo& io, std::string_view label, const std::string& current,
                        bool optional, bool secret) {
  io.out << label;
  if (!current.empty()) {
    io.out << " [" << (secret ? MaskKey(current) : current) << "]";
    if (optional) io.out << " (- to clear)";
  }
  io.out << ": ";
  io.out.flush();

  std::string line;
  if (!io.in.ReadLine(line)) {
    io.out << "\n";
    return current;
  }
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return current;
  if (optional && answer == "-") return "";
  return std::string(answer);
}

Config promptConfigFields(const Config& current, const WizardIo& io) {
  Config next = current;
  for (const Field& f : kFields) {
    next.*f.value = PromptField(io, f.label, current.*f.value, f.optional, f.secret);
  }
  return next;
}

base::Status persistConfig(const Config& cfg, const std::string& path) {
  return base::WriteFileAtomic(path, EncodeConfigFile(cfg), 0600);
}

void createConfigDirs(const Config& cfg, std::ostream& out) {
  for (const std::string* dir : {&cfg.json_dir, &cfg.pdf_dir, &cfg.quarantine_dir}) {
    if (dir != &cfg.json_dir && dir->empty()) continue;
    if (base::Status made = base::EnsureDir(*dir); !made) {
      out << "Warning: could not create directory " << *dir << ": " << made.error().Message()
          << "\n";
    }
  }
}

void RunConfig(const WizardIo& io) {
  LoadResult existing = LoadConfig(io.configPath);  // shown even when it had errors
  io.out << "=== tavo-connect configuration ===\n";
  if (!existing.config.api_url.empty() || !existing.config.api_key.empty()) {
    io.out << "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
              "Optional fields: enter - to clear the current value.\n"
              "\n";
  }
  Config cfg = promptConfigFields(existing.config, io);
  if (base::Status s = NormalizeConfig(cfg); !s) {
    io.out << "Configuration is invalid: " << s.error().Message() << "\n";
    return;
  }
  if (base::Status s = ValidateConfig(cfg); !s) {
    io.out << "Configuration is invalid: " << s.error().Message() << "\n";
    return;
  }
  if (base::Status s = persistConfig(cfg, io.configPath); !s) {
    io.out << "Failed to save config (did you run with sudo?): " << s.error().Message() << "\n";
    return;
  }
  createConfigDirs(cfg, io.out);
  io.out << "Configuration saved successfully at " << io.configPath << "\n";
}

void RunConfig() {
  RunConfig(WizardIo{stdinReader, std::cout, kConfigPath});
  std::cout.flush();
}

}  // namespace tavo::config
