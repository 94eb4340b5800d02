// The configuration record, its file, the normalisation of the API address
// and the validation that collects every problem of a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo::config {

/// The one configuration file; there is no option or variable to move it.
inline constexpr const char kConfigPath[] = "/etc/norvel-tavo-connect.json";

/// The five settings, in the order of the written file. Values are kept
/// exactly as entered; only `api_url` is rewritten by normalisation.
struct Config {
  std::string api_key;
  std::string api_url;  // scheme "://" host[:port] once normalised
  std::string pdf_dir;  // empty: no PDF directory is watched
  std::string json_dir;
  std::string quarantine_dir;  // empty: failed files are not copied

  bool operator==(const Config&) const = default;
};

struct LoadResult {
  Config config;  // always returned, also with an error (partly filled)
  std::optional<base::Error> error;
};

/// Reads, decodes and normalises the file at `path`. The record comes back
/// in every case: empty when the file cannot be read, as filled so far when
/// decoding fails, with `api_url` as read when normalisation fails.
LoadResult LoadConfig(const std::string& path = kConfigPath);

/// Fills `cfg` from a JSON text: keys matched exactly, else ignoring letter
/// case; null changes nothing; a non-string value is an error reported after
/// the whole object was read. A top-level null fills nothing and is no error.
base::Status DecodeConfig(std::string_view text, Config& cfg);

/// Replaces `api_url` by its normalised form. On failure `cfg` is unchanged
/// and the error reads "api_url is invalid: <reason>", wrapping the reason.
base::Status NormalizeConfig(Config& cfg);

/// Trims white space, parses the text as a URL reference and returns
/// "<scheme>://<host[:port]>" with the scheme lower-cased and the host part
/// as written (letter case and percent-escapes kept). Errors: the
/// parser's own ("parse \"<text>\": <reason>"), "scheme must be http or
/// https", "host is missing", "host name is missing" (only a port, as in
/// "https://:443"), "port must be between 1 and 65535" (an empty port is
/// accepted: the scheme's own).
base::Result<std::string> normalizeBaseUrl(std::string_view raw);

/// None when the record is usable, else one error "invalid configuration:
/// <problems joined by "; ">". A key that is not blank must hold neither
/// white space (ASCII or Unicode) nor control characters. Creates missing directories and probes
/// each configured directory with a temporary file, even when other problems were found.
base::Status ValidateConfig(const Config& cfg);

/// Creates `dir` when missing and proves that a file can be created and
/// removed in it. The directory is reached, and made where missing, by
/// base::MakeDirNoForeignLinks (no link another user owns or could have
/// placed is followed); the probe is created and removed relative to the
/// directory reached. Errors: "directory could not be created/found: " and
/// the walk's error; the probe's "open|close|remove <dir>/<probe>: <reason>".
base::Status validateWritableDir(const std::string& dir);

/// The file's seven-line layout (no newline after the closing brace).
std::string EncodeConfigFile(const Config& cfg);

}  // namespace tavo::config
