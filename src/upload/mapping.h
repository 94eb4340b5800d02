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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/intake.h"
#include "base/result.h"
#include "json/raw.h"
#include "json/stream.h"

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

/// The API record for one incident record, made from the record's text in
/// place: nothing of the record is decoded but the few strings the mapping
/// reads, and the copied values are re-encoded as the body goes out.
/// Holds views into the text, which must outlive it and its producers.
///
/// The record: the table's keys copied as found (null included), incidentId
/// built by buildIncidentId when it is a string (casenumbershort preferred
/// when it is a non-empty string), and incidentInformed when at least one
/// department qualifies (buildInformed's rules below). Keys of the source
/// match exactly; of duplicate keys the last counts.
class MappedRecord {
 public:
  /// `source`: the record's top-level value (an object; null maps to "{}").
  explicit MappedRecord(json::RawValue source);
  ~MappedRecord();
  MappedRecord(MappedRecord&&) noexcept;

  /// A producer of the body: the record's compact JSON encoding, keys
  /// sorted, with the wire escaping. It reads this record, which must
  /// outlive it.
  std::unique_ptr<json::Producer> Body() const;

  /// One key of the record and how its value is made (defined with the
  /// producer that writes it).
  struct Field;

 private:
  std::vector<Field> fields_;  // in the order of their keys
};

/// Reads the JSON record `file` and checks it: at most file.size() bytes,
/// the size it had when opened (at most MaxJSONRecordSize). Read errors come
/// back unchanged (e.g. "read /x/a.json: ...", "/x/a.json: file is larger
/// than 8 MiB"); a file that has grown since it was opened gives
/// "/x/a.json: file changed size while it was read". Text that is not one JSON value,
/// or whose top level is neither an object nor null, gives "invalid JSON in
/// <base name>: <decoder error>", wrapping the decoder's error.
base::Result<std::string> readRecordText(const base::WatchedFile& file);

/// The whole body for the record at `filePath`, in memory: open errors
/// ("open /x/a.json: no such file or directory", "/x/a.json: not a regular
/// file") and readRecordText's. For tests and tools; uploads stream it.
base::Result<std::string> buildJSONBody(const std::string& filePath);

/// The value at `path` in `data`, or nothing when the path does not lead to
/// a present key (a present key holding JSON null is found).
std::optional<json::RawValue> resolvePath(json::RawValue data, std::string_view path);

/// The short form of a case number: group 1 followed by group 3 when `id`
/// matches casenumberRe ("F 2.5 240501 0042" gives "F0042"), else `id`.
std::string extractShortId(std::string_view id);

/// extractShortId(id), followed by one space and the date of
/// `incidentStart` when extractDate finds one. `incidentStart` may be
/// absent.
std::string buildIncidentId(std::string_view id, std::optional<json::RawValue> incidentStart);

/// The date (the first ten characters, as written) of a string in one of
/// the accepted timestamp forms, else "". Accepted, whole string only:
/// DATE "T" TIME ZONE, DATE "T" TIME, DATE, where DATE is YYYY-MM-DD with a
/// day that exists in that month of that year, TIME is an hour of one or
/// two digits (0..23), ":" MM ":" SS (00..59) and optionally "." or ","
/// with one or more digits, and ZONE is "Z" or a sign, two digits, ":" and
/// two digits. "T" and "Z" are upper case only.
std::string extractDate(json::RawValue v);

// incidentInformed: one entry (department, informedAt, vehicles) for each
// element of the source's caseDepartments that is an object with a
// non-empty string viewName, in order: department is that name, informedAt
// alarmedAt as found (null when absent), vehicles the labels of the
// caseVehicles elements that are objects with a non-empty string viewName
// ("<viewName> (<typ>)" when typ is a non-empty string), null when none.

}  // namespace tavo::upload
