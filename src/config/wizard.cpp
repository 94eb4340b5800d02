/*
 * Walks the operator through the stored settings and writes the result back. Loaded values pass
 * through a table of fields, where each prompt yields either a new answer or the value it was
 * given, and the finished copy goes through normalisation, validation, saving and directory
 * creation in that order. The first three each end the dialogue with one printed line when they
 * fail, so no directory is made for settings that were not saved.
 */
#include "config/wizard.h"

#include <unistd.h>

#include <iostream>

#include "base/fs.h"
#include "base/safe_dir.h"
#include "base/utf8.h"

namespace tavo::config {
namespace {

struct Field {
  const char* label;
  std::string Config::*value;
  bool optional;
  bool secret;
};

// The row order is the prompt order, and so the order in which piped answers are consumed: moving
// a row changes which field a line fills.
constexpr Field kFields[] = {
    {"Norvel WebAPI URL", &Config::api_url, false, false},
    {"API Key", &Config::api_key, false, true},
    {"Path to JSON directory (e.g. /home/pi/jsons)", &Config::json_dir, false, false},
    {"Path to PDF directory (optional, e.g. /home/pi/pdfs)", &Config::pdf_dir, true, false},
    {"Path to quarantine directory (optional, e.g. /home/pi/quarantine)", &Config::quarantine_dir,
     true, false},
};

}  // namespace

std::string MaskKey(std::string_view key) {
  // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above 0x7f).
  auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  // The length is tested first, which also keeps size() - 2 from wrapping on a key shorter than
  // two characters.
  if (key.size() >= 12 && printable(key[key.size() - 2]) && printable(key.back())) {
    return "****" + std::string(key.substr(key.size() - 2));
  }
  return "****";
}

std::string PromptField(const WizardIo& io, std::string_view label, const std::string& current,
                        bool optional, bool secret) {
  // The echo goes off before the prompt shows: nothing typed after it echoes.
  HiddenInput hidden(secret ? io.echo : nullptr);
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
  // The scope object restores the echo only on return, so this newline is out before echoing
  // resumes.
  if (hidden.hidden()) io.out << "\n";
  std::string_view answer = base::TrimSpace(line);
  if (answer.empty()) return current;
  // On a required field "-" falls through and becomes the answer itself.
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
    // Compares addresses, not text: only the two optional directories are skipped when empty.
    if (dir != &cfg.json_dir && dir->empty()) continue;
    if (auto made = base::MakeDirNoForeignLinks(*dir); !made) {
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
  TerminalEcho echo(STDIN_FILENO);
  RunConfig(WizardIo{stdinReader, std::cout, kConfigPath, &echo});
  std::cout.flush();
}

}  // namespace tavo::config
