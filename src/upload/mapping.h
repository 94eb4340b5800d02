// Incident record mapping: turns a JSON incident record as the alarm system
// writes it (casenumber, caseheadword, caseDepartments, ...) into the exact
// body of the API's incident record (incidentId, incidentTitle, ...).
//
// Everything here is stateless: the mapping table and the case-number
// pattern are constants, each call works on its own values, and any number
// of threads may call these functions at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace tavo::upload {

/// One row of the mapping table: the API key and the source path (one key,
/// or keys joined by "." through nested objects) its value is copied from.
struct FieldMapping {
  std::string_view targetKey;
  std::string_view sourcePath;
};

/// The fixed mapping table. Target keys are unique, so the order of the
/// rows does not matter.
inline constexpr std::array<FieldMapping, 8> defaultFieldMapping = {{
    {"incidentId", "casenumber"},
    {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},
    {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"},
    {"incidentLatitude", "caselat"},
    {"incidentLongitude", "caselon"},
    {"incidentDescription", "caseinfo"},
}};

/// The groups of a matched case number; views into the matched text.
struct CaseNumberMatch {
  std::string_view letter;  // group 1: one word character
  std::string_view day;     // group 2: the six-digit group
  std::string_view serial;  // group 3: the trailing number, zeros kept
};

/// The case-number pattern ^(\w)\s+\d+\.\d+\s+(\d{6})\s+(\d+)$ with RE2
/// meaning: \w is an ASCII letter, digit or "_"; \s is tab, line feed, form
/// feed, carriage return or space (not vertical tab, nothing outside ASCII);
/// \d is an ASCII digit; ^ and $ anchor at the ends of the whole text, so a
/// trailing line feed prevents a match.
class CaseNumberPattern {
 public:
  /// The groups when all of `text` matches, else nothing.
  std::optional<CaseNumberMatch> Match(std::string_view text) const;
};

/// The one shared instance of the pattern.
inline constexpr CaseNumberPattern casenumberRe{};

/// The largest JSON incident record that is read; a larger file is refused
/// unread.
inline constexpr uint64_t MaxJSONRecordSize = 8u << 20;

/// Reads the file at `filePath` (as a base::WatchedFile, at most
/// MaxJSONRecordSize bytes), maps its incident record and returns the
/// compact JSON body for the API. Read errors come back unchanged (e.g.
/// "open /x/a.json: no such file or directory", "/x/a.json: file is larger
/// than 8 MiB", "/x/a.json: not a regular file"). Text that is not one JSON
/// value, or whose top level is neither an object nor null, gives "invalid
/// JSON in <base name>: <decoder error>", wrapping the decoder's error. A
/// top-level null maps to "{}". Nothing else fails.
base::Result<std::string> buildJSONBody(const std::string& filePath);

/// The API record for a decoded source record: the table's keys copied
/// as found (null included), incidentId built by buildIncidentId when it is
/// a string (casenumbershort preferred when it is a non-empty string), and
/// incidentInformed when at least one department qualifies.
json::Object applyMapping(const json::Object& source);

/// The value at `path` in `data`, or null when the path does not lead to a
/// present key (a present key holding JSON null is found). Points into
/// `data`.
const json::Value* resolvePath(const json::Object& data, std::string_view path);

/// The short form of a case number: group 1 followed by group 3 when `id`
/// matches casenumberRe ("F 2.5 240501 0042" gives "F0042"), else `id`.
std::string extractShortId(std::string_view id);

/// extractShortId(id), followed by one space and the date of
/// `incidentStart` when extractDate finds one. `incidentStart` may be null
/// (absent).
std::string buildIncidentId(std::string_view id, const json::Value* incidentStart);

/// The date (the first ten characters, as written) of a string in one of
/// the accepted timestamp forms, else "". Accepted, whole string only:
/// DATE "T" TIME ZONE, DATE "T" TIME, DATE, where DATE is YYYY-MM-DD with a
/// day that exists in that month of that year, TIME is an hour of one or
/// two digits (0..23), ":" MM ":" SS (00..59) and optionally "." or ","
/// with one or more digits, and ZONE is "Z" or a sign, two digits, ":" and
/// two digits. "T" and "Z" are upper case only.
std::string extractDate(const json::Value& v);

/// The informed entries (department, informedAt, vehicles) for the usable
/// departments of source's caseDepartments, in order; empty when there are
/// none.
json::Array buildInformed(const json::Object& source);

}  // namespace tavo::upload
