// The configuration record, its file, the normalisation of the API address
// and the validation that collects every problem of a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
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

/// The paths the daemon appends to `api_url` for its two kinds of upload.
inline constexpr const char kJSONEndpointPath[] = "/api/incident/generic";
inline constexpr const char kPDFEndpointPath[] = "/api/incident/pdf";

/// A key of the file that fills none of the five settings (not even
/// without regard to letter case), and the known key nearest to it: ""
/// when none is near enough to be what was meant.
struct UnknownKey {
  std::string key;
  std::string suggestion;

  bool operator==(const UnknownKey&) const = default;
};

struct LoadResult {
  Config config;  // always returned, also with an error (partly filled)
  std::optional<base::Error> error;
  /// Keys that filled nothing, each once, in the order of the file; also
  /// when there is an error, as far as the object could be read (none when
  /// the text is no JSON object). They change nothing of the record.
  std::vector<UnknownKey> unknownKeys;
};

/// Reads, decodes and normalises the file at `path`. The record comes back
/// in every case: empty when the file cannot be read, as filled so far when
/// decoding fails, with `api_url` as read when normalisation fails.
LoadResult LoadConfig(const std::string& path = kConfigPath);

/// Fills `cfg` from a JSON text: keys matched exactly, else ignoring letter
/// case; null changes nothing; a non-string value is an error reported after
/// the whole object was read. A top-level null fills nothing and is no error.
/// With `unknown`, the keys that filled nothing are added to it (see
/// LoadResult::unknownKeys).
base::Status DecodeConfig(std::string_view text, Config& cfg,
                          std::vector<UnknownKey>* unknown = nullptr);

/// WARN "Unknown configuration key" (`key`, then `suggestion` when there is
/// one) on `log` for each of `keys`: what the daemon says at its start and
/// at a reload.
void LogUnknownKeys(const std::vector<UnknownKey>& keys, base::Logger& log);

/// The known key nearest to `key` by edit distance, letter case aside (the
/// first of the file's order on a tie), when it is near enough: at most two
/// edits, at most a third of the longer key's length, or one of the two
/// contained in the other, three letters at least ("quarantine" is near
/// "quarantine_dir"). Else "".
std::string nearestKey(std::string_view key);

/// Replaces `api_url` by its normalised form. On failure `cfg` is unchanged
/// and the error reads "api_url is invalid: <reason>", wrapping the reason.
base::Status NormalizeConfig(Config& cfg);

/// `s` in double quotes, with a backslash before a double quote or a
/// backslash and \xNN for control characters, so that a key or an address
/// reads as it is in a message.
std::string Quoted(std::string_view s);

/// Trims white space, parses the text as a URL reference and returns
/// "<scheme>://<host[:port]>" with the scheme lower-cased and the host part
/// as written (letter case and percent-escapes kept). Errors: the
/// parser's own ("parse \"<text>\": <reason>"; a host holding white space
/// or a control character, ASCII or not, is refused there), "scheme must be
/// http or https", "host is missing", "host name is missing" (only a port,
/// as in "https://:443"), "port must be between 1 and 65535" (an empty port
/// is accepted: the scheme's own), and "the HTTP client cannot parse
/// \"<endpoint>\": <reason>" when the HTTP client would refuse either
/// endpoint made from the result (kJSONEndpointPath, kPDFEndpointPath
/// appended), in the client's own words.
///
/// The result normalises to itself, and the client takes the endpoints
/// made from it as they stand.
base::Result<std::string> normalizeBaseUrl(std::string_view raw);

/// None when the HTTP client's own URL parser takes `url` as it stands (the
/// parse every request goes through first), else its reason ("Bad
/// hostname", "Bad IPv6 address", "Port number was not a decimal number
/// between 0 and 65535", ...).
base::Status clientTakesUrl(const std::string& url);

/// None when the record is usable, else one error "invalid configuration:
/// <problems joined by "; ">". A key that is not blank must hold neither
/// white space (ASCII or Unicode) nor control characters. A directory that
/// is set must be an absolute path ("<key> must be an absolute path": the
/// service runs in another working directory than a shell); such a one is
/// neither made nor probed. Creates the other missing directories and
/// probes each with a temporary file, even when other problems were found.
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
