#include "upload/mapping.h"

#include "base/fs.h"
#include "base/intake.h"

namespace tavo::upload {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RE2's \w and \s: ASCII only, and \s without vertical tab.
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The text of a string value, or "" for anything else (absent included).
std::string_view stringOf(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
}

// `n` ASCII digits at `pos`, as a number; -1 when they are not there.
int numberAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

int daysInMonth(int year, int month) {
  static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : Days[month - 1];
}

// YYYY-MM-DD at the start of `s`, naming a day that exists.
bool hasDate(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  const int year = numberAt(s, 0, 4);
  const int month = numberAt(s, 5, 2);
  const int day = numberAt(s, 8, 2);
  if (year < 0 || month < 1 || month > 12) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

// H[H]:MM:SS with an optional "." or "," fraction, from `pos`; the position
// after it, or npos.
size_t skipTime(std::string_view s, size_t pos) {
  int hour = -1;
  if (pos < s.size() && isDigit(s[pos])) hour = s[pos++] - '0';
  if (hour >= 0 && pos < s.size() && isDigit(s[pos])) hour = hour * 10 + (s[pos++] - '0');
  if (hour < 0 || hour > 23) return std::string_view::npos;
  for (int i = 0; i < 2; ++i) {  // minutes, then seconds
    if (pos >= s.size() || s[pos] != ':') return std::string_view::npos;
    const int v = numberAt(s, pos + 1, 2);
    if (v < 0 || v > 59) return std::string_view::npos;
    pos += 3;
  }
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && isDigit(s[pos + 1])) {
    pos += 2;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  return pos;
}

// "Z" or ±hh:mm making up the whole rest of `s` from `pos`.
bool isZone(std::string_view s, size_t pos) {
  const std::string_view z = s.substr(pos);
  if (z == "Z") return true;
  return z.size() == 6 && (z[0] == '+' || z[0] == '-') && numberAt(z, 1, 2) >= 0 && z[3] == ':' &&
         numberAt(z, 4, 2) >= 0;
}

// The vehicle labels of one department: null when none was collected.
json::Value vehicleLabels(const json::Value& department) {
  json::Array labels;
  const json::Value* vehicles = department.Find("caseVehicles");
  if (vehicles != nullptr && vehicles->IsArray()) {
    for (const json::Value& vehicle : vehicles->AsArray()) {
      if (!vehicle.IsObject()) continue;
      const std::string_view name = stringOf(vehicle.Find("viewName"));
      if (name.empty()) continue;
      std::string label(name);
      if (const std::string_view type = stringOf(vehicle.Find("typ")); !type.empty()) {
        label += " (";
        label += type;
        label += ')';
      }
      labels.emplace_back(std::move(label));
    }
  }
  return labels.empty() ? json::Value() : json::Value(std::move(labels));
}

// The file's top-level object (empty for a top-level null), the last of
// duplicate keys winning.
base::Result<json::Object> readSource(const std::string& filePath) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return file.error();
  auto content = file->ReadAll(MaxJSONRecordSize);
  if (!content.ok()) return content.error();
  auto members = json::DecodeMembers(*content);
  if (!members.ok()) {
    return base::Error::Wrap(members.error(),
                             "invalid JSON in " + std::string(base::BaseName(filePath)));
  }
  json::Object source;
  for (auto& [key, value] : *members) source.insert_or_assign(std::move(key), std::move(value));
  return source;
}

}  // namespace

std::optional<CaseNumberMatch> CaseNumberPattern::Match(std::string_view text) const {
  // Each element of the pattern ends where the next character class
  // begins, so one left-to-right pass decides the match.
  size_t i = 0;
  const auto spaces = [&] {
    const size_t start = i;
    while (i < text.size() && isPatternSpace(text[i])) ++i;
    return i > start;
  };
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return text.substr(start, i - start);
  };
  if (text.empty() || !isWordChar(text[0])) return std::nullopt;
  CaseNumberMatch m;
  m.letter = text.substr(0, 1);
  i = 1;
  if (!spaces() || digits().empty()) return std::nullopt;
  if (i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  if (digits().empty() || !spaces()) return std::nullopt;
  m.day = digits();
  if (m.day.size() != 6 || !spaces()) return std::nullopt;
  m.serial = digits();
  if (m.serial.empty() || i != text.size()) return std::nullopt;
  return m;
}

base::Result<std::string> buildJSONBody(const std::string& filePath) {
  auto source = readSource(filePath);
  if (!source.ok()) return source.error();
  return json::Encode(json::Value(applyMapping(*source)));
}

json::Object applyMapping(const json::Object& source) {
  json::Object result;
  for (const FieldMapping& row : defaultFieldMapping) {
    if (const json::Value* v = resolvePath(source, row.sourcePath)) {
      result.insert_or_assign(std::string(row.targetKey), *v);
    }
  }
  if (const json::Value* s = resolvePath(source, "casenumbershort");
      s != nullptr && s->IsString() && !s->AsString().empty()) {
    result.insert_or_assign("incidentId", *s);
  }
  if (const auto id = result.find("incidentId"); id != result.end() && id->second.IsString()) {
    const auto start = result.find("incidentStart");
    id->second = json::Value(
        buildIncidentId(id->second.AsString(), start == result.end() ? nullptr : &start->second));
  }
  if (json::Array informed = buildInformed(source); !informed.empty()) {
    result.insert_or_assign("incidentInformed", std::move(informed));
  }
  return result;
}

const json::Value* resolvePath(const json::Object& data, std::string_view path) {
  const size_t dot = path.find('.');
  const auto it = data.find(path.substr(0, dot));
  if (it == data.end()) return nullptr;
  if (dot == std::string_view::npos) return &it->second;
  if (!it->second.IsObject()) return nullptr;
  return resolvePath(it->second.AsObject(), path.substr(dot + 1));
}

std::string extractShortId(std::string_view id) {
  const auto m = casenumberRe.Match(id);
  if (!m) return std::string(id);
  std::string shortId(m->letter);
  shortId += m->serial;
  return shortId;
}

std::string buildIncidentId(std::string_view id, const json::Value* incidentStart) {
  std::string result = extractShortId(id);
  if (incidentStart != nullptr) {
    if (const std::string date = extractDate(*incidentStart); !date.empty()) {
      result += ' ';
      result += date;
    }
  }
  return result;
}

std::string extractDate(const json::Value& v) {
  if (!v.IsString()) return "";
  const std::string_view s = v.AsString();
  if (!hasDate(s)) return "";
  // Date alone, or date "T" time with or without a zone.
  if (s.size() > 10) {
    if (s[10] != 'T') return "";
    const size_t end = skipTime(s, 11);
    if (end == std::string_view::npos) return "";
    if (end != s.size() && !isZone(s, end)) return "";
  }
  return std::string(s.substr(0, 10));
}

json::Array buildInformed(const json::Object& source) {
  json::Array entries;
  const auto departments = source.find("caseDepartments");
  if (departments == source.end() || !departments->second.IsArray()) return entries;
  for (const json::Value& dept : departments->second.AsArray()) {
    if (!dept.IsObject()) continue;
    const std::string_view name = stringOf(dept.Find("viewName"));
    if (name.empty()) continue;
    const json::Value* alarmedAt = dept.Find("alarmedAt");
    entries.emplace_back(json::Object{
        {"department", std::string(name)},
        {"informedAt", alarmedAt != nullptr ? *alarmedAt : json::Value()},
        {"vehicles", vehicleLabels(dept)},
    });
  }
  return entries;
}

}  // namespace tavo::upload
