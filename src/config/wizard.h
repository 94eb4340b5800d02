// The `config` dialogue: shows the stored settings, asks for the five
// values one after another, then normalises, validates and saves them and
// creates the configured directories.
//
// Everything is printed to the given stream (standard output for the
// command); answers come one line per prompt from the given reader (the
// shared standard-input reader for the command). Runs on the calling thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "config/line_reader.h"
#include "config/terminal.h"

namespace tavo::config {

/// Where the dialogue reads, writes and saves. The command uses the
/// defaults and the echo of standard input; tests pass a pipe, a string
/// stream and a temporary path. Without `echo` (null) the key is read like
/// any other answer.
struct WizardIo {
  LineReader& in = stdinReader;
  std::ostream& out;
  std::string configPath = kConfigPath;
  Echo* echo = nullptr;
};

/// The whole dialogue on standard input and output with the fixed file.
/// Never fails as a command: problems are reported as lines.
void RunConfig();
void RunConfig(const WizardIo& io);

/// Asks the five prompts in order (address, key, JSON, PDF and quarantine
/// directories), each with the value from `current`, and returns the
/// answers.
Config promptConfigFields(const Config& current, const WizardIo& io);

/// Prints the prompt for one field and reads one answer:
///   "<label>: "                              when `current` is empty,
///   "<label> [<current>] (- to clear): "     optional field with a value,
///   "<label> [<current>]: "                  required field with a value.
/// With `secret`, the brackets show MaskKey(current) instead of the value,
/// and the answer is typed with the echo hidden (io.echo) from before the
/// prompt until it is read; when the echo was off, a newline is printed after
/// the answer in place of the Enter the terminal did not show.
/// Returns the trimmed answer; `current` for an empty answer or at end of
/// input (then after printing a newline); "" for "-" on an optional field.
std::string PromptField(const WizardIo& io, std::string_view label, const std::string& current,
                        bool optional, bool secret = false);

/// How a stored API key is shown: "****" followed by its last two
/// characters when the key is at least 12 characters long and those two are
/// printable ASCII, else "****" alone. Never shows more of the key.
std::string MaskKey(std::string_view key);

/// Replaces the file at `path` with the seven-line layout of `cfg`, mode
/// 0600, atomically: the key is never readable by others, and a failure
/// leaves the previous file as it was. Errors are the file system's, told
/// about `path` ("open /etc/norvel-tavo-connect.json: permission denied").
base::Status persistConfig(const Config& cfg, const std::string& path = kConfigPath);

/// Creates the JSON directory, then the PDF and quarantine directories when
/// set (each through base::MakeDirNoForeignLinks), printing "Warning: could
/// not create directory <path>: <error>" for each failure and going on.
void createConfigDirs(const Config& cfg, std::ostream& out);

}  // namespace tavo::config
