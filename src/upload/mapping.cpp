/*
 * Maps an incident record to the API body in two phases: a MappedRecord is built as a key-sorted
 * list of fields, then producers write that list out a step at a time. Copied fields stay views
 * into the source text until they are written, so the text has to live until the last step. The
 * list under incidentInformed comes from nested producers, which filter departments and vehicles
 * as they go. Case numbers and timestamps are checked by small left-to-right scanners. For a file,
 * the order is read, check, map, encode, and mapping starts only from text that passed the check.
 */
#include "upload/mapping.h"

#include <map>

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

// `n` ASCII digits at `pos`, as a number; -1 when they are not there.
int numberAt(std::string_view s, size_t pos, size_t n) {
  // A field cut off by the end of the text counts as missing, so callers need not check the length
  // first.
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Signs and spaces are refused too, so a parsed value is never negative and -1 stays free to
    // mean failure.
    if (!isDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// `month` indexes the table directly, so it has to be 1 to 12; hasDate makes sure of that before
// it calls.
int daysInMonth(int year, int month) {
  static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A century year is a leap year only when 400 divides it: February has 28 days in 1900 and 29 in
  // 2000.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : Days[month - 1];
}

// YYYY-MM-DD at the start of `s`, naming a day that exists.
bool hasDate(std::string_view s) {
  // The length test has to come first, because s[4] and s[7] are read right after it.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  const int year = numberAt(s, 0, 4);
  const int month = numberAt(s, 5, 2);
  const int day = numberAt(s, 8, 2);
  // A month that did not parse is -1 and fails the same range test, so daysInMonth never sees it.
  if (year < 0 || month < 1 || month > 12) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

// H[H]:MM:SS with an optional "." or "," fraction, from `pos`; the position
// after it, or npos.
size_t skipTime(std::string_view s, size_t pos) {
  int hour = -1;
  // At most two digits are taken as the hour. In "123:03:22" the hour becomes 12, and the loop
  // then finds "3" where it needs ":", so the time is refused.
  if (pos < s.size() && isDigit(s[pos])) hour = s[pos++] - '0';
  if (hour >= 0 && pos < s.size() && isDigit(s[pos])) hour = hour * 10 + (s[pos++] - '0');
  if (hour < 0 || hour > 23) return std::string_view::npos;
  for (int i = 0; i < 2; ++i) {  // minutes, then seconds
    if (pos >= s.size() || s[pos] != ':') return std::string_view::npos;
    const int v = numberAt(s, pos + 1, 2);
    if (v < 0 || v > 59) return std::string_view::npos;
    // Steps over the colon and the two digits just confirmed, so `pos` cannot pass the end.
    pos += 3;
  }
  // A separator counts only with a digit after it. Otherwise `pos` stays on it, and extractDate
  // refuses the leftover: "14:03:22." has no valid zone after the seconds.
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
  // The size is tested before any character is indexed. Offset digits are checked as digits only,
  // with no upper bound on their value.
  return z.size() == 6 && (z[0] == '+' || z[0] == '-') && numberAt(z, 1, 2) >= 0 && z[3] == ':' &&
         numberAt(z, 4, 2) >= 0;
}

// A non-empty string member `key` of `v` (an object), or nothing.
std::optional<json::RawValue> nonEmptyString(json::RawValue v, std::string_view key) {
  // The value is returned raw, so departmentName can pass it on to be copied while vehicleLabel
  // decodes it.
  auto found = v.Find(key);
  if (!found || !found->IsString() || found->IsEmptyString()) return std::nullopt;
  return found;
}

// The label of a vehicle that has one: "<viewName>" or "<viewName> (<typ>)".
std::optional<std::string> vehicleLabel(json::RawValue vehicle) {
  const auto name = vehicle.IsObject() ? nonEmptyString(vehicle, "viewName") : std::nullopt;
  if (!name) return std::nullopt;
  std::string label = name->AsString();
  // A missing, empty or non-string typ leaves the bare name: "E1" with typ 7 gives "E1".
  if (const auto type = nonEmptyString(vehicle, "typ")) {
    label += " (";
    label += type->AsString();
    label += ')';
  }
  return label;
}

// Output only goes forward, so whether a list or null follows "vehicles" must be known before the
// first bracket. This looks ahead with the same test that later filters the list, and stops at the
// first hit.
bool hasVehicleLabel(json::RawValue vehicles) {
  for (json::ElementCursor c(vehicles); c.Next();) {
    if (vehicleLabel(c.value())) return true;
  }
  return false;
}

// The name of a department that qualifies for incidentInformed.
std::optional<json::RawValue> departmentName(json::RawValue dept) {
  return dept.IsObject() ? nonEmptyString(dept, "viewName") : std::nullopt;
}

// The same look-ahead for departments, used while the record is built: it decides whether the
// incidentInformed key exists at all.
bool hasInformed(json::RawValue departments) {
  for (json::ElementCursor c(departments); c.Next();) {
    if (departmentName(c.value())) return true;
  }
  return false;
}

// The elements of `array` that `pick` maps to something, written one step
// each as a JSON array by `write`.
template <class Pick, class Write>
class FilteredArray final : public json::Producer {
 public:
  FilteredArray(json::RawValue array, Pick pick, Write write)
      : elements_(array), pick_(std::move(pick)), write_(std::move(write)) {}

  // One step writes the opening bracket, one element or the closing bracket. For the vehicles
  // Engine 1, Ladder 2 and one without a name, the steps are "[", the first label, a comma with
  // the second label, "]", and then false.
  bool Next(json::Emitter& e) override {
    if (state_ == Open) {
      e.Text("[");
      state_ = Elements;
      return true;
    }
    if (state_ == Done) return false;
    // Elements that `pick` turns down are passed over within the same step, so a step that returns
    // true has written something.
    while (elements_.Next()) {
      if (auto picked = pick_(elements_.value())) {
        // The comma goes before an element, because it is not yet known whether a later one will
        // qualify.
        if (!first_) e.Text(",");
        first_ = false;
        write_(e, elements_.value(), std::move(*picked));
        return true;
      }
    }
    e.Text("]");
    state_ = Done;
    return true;
  }

 private:
  enum { Open, Elements, Done } state_ = Open;
  json::ElementCursor elements_;
  Pick pick_;
  Write write_;
  bool first_ = true;
};

// Taking the callables by value lets their types be deduced, which a lambda needs, and turns a
// function such as vehicleLabel into a pointer that can be stored.
template <class Pick, class Write>
std::unique_ptr<json::Producer> filteredArray(json::RawValue array, Pick pick, Write write) {
  return std::make_unique<FilteredArray<Pick, Write>>(array, std::move(pick), std::move(write));
}

// One incidentInformed entry; its keys in their encoded order.
class DepartmentProducer final : public json::Producer {
 public:
  DepartmentProducer(json::RawValue dept, json::RawValue name) : dept_(dept), name_(name) {}

  bool Next(json::Emitter& e) override {
    // The step moves on before its case runs, so each call writes the next part of the object.
    switch (step_++) {
      case 0:
        e.Text(R"({"department":)");
        e.Raw(name_);
        return true;
      case 1:
        e.Text(R"(,"informedAt":)");
        // An absent alarmedAt and one that is null in the source both come out as null.
        if (const auto at = dept_.Find("alarmedAt")) {
          e.Raw(*at);
        } else {
          e.Text("null");
        }
        return true;
      case 2:
        e.Text(R"(,"vehicles":)");
        if (const auto v = dept_.Find("caseVehicles"); v && v->IsArray() && hasVehicleLabel(*v)) {
          // Relies on the pushed producer running to its end before Next is called here again;
          // otherwise the closing brace would land inside the list.
          e.Push(filteredArray(*v, vehicleLabel,
                               [](json::Emitter& out, json::RawValue, std::string label) {
                                 out.String(std::move(label));
                               }));
        } else {
          e.Text("null");
        }
        return true;
      case 3:
        e.Text("}");
        return true;
      default:
        return false;
    }
  }

 private:
  json::RawValue dept_, name_;
  int step_ = 0;
};

std::unique_ptr<json::Producer> informedProducer(json::RawValue departments) {
  return filteredArray(departments, departmentName,
                       [](json::Emitter& e, json::RawValue dept, json::RawValue name) {
                         e.Push(std::make_unique<DepartmentProducer>(dept, name));
                       });
}

}  // namespace

// Traced on "F 2.5 240501 0042": "F" is the letter, "2", "." and "5" are passed over, "240501" is
// the day and "0042" the serial, which ends the text.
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
  // Both helpers move `i`, so the order of the calls is the order of the pattern, and || stops at
  // the first element that is missing.
  if (!spaces() || digits().empty()) return std::nullopt;
  if (i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  if (digits().empty() || !spaces()) return std::nullopt;
  m.day = digits();
  // The run of digits was taken whole, so seven digits fail here just as five do.
  if (m.day.size() != 6 || !spaces()) return std::nullopt;
  m.serial = digits();
  if (m.serial.empty() || i != text.size()) return std::nullopt;
  return m;
}

// One key of the API record and its value: copied from the source as found,
// made by the mapping, or the departments that incidentInformed lists.
struct MappedRecord::Field {
  enum Kind { Copied, Made, Informed };
  // Views a string literal, from the mapping table or the constructor, so it needs no owner.
  std::string_view key;
  Kind kind;
  // Used by Copied and Informed fields; a Made field has its value in `made` instead.
  json::RawValue source;
  std::string made;
};

namespace {

// The API record's object, one member a step.
class RecordProducer final : public json::Producer {
 public:
  explicit RecordProducer(const std::vector<MappedRecord::Field>& fields) : fields_(fields) {}

  bool Next(json::Emitter& e) override;

 private:
  // Refers to the list inside the MappedRecord, so moving that record while its body is being
  // written would leave this looking at the moved-from list.
  const std::vector<MappedRecord::Field>& fields_;
  std::size_t next_ = 0;
  bool opened_ = false, closed_ = false;
};

}  // namespace

// Later rules replace earlier ones, so their order matters: the table first, then casenumbershort,
// then the id built from whichever of the two won.
MappedRecord::MappedRecord(json::RawValue source) {
  // Ordered by key, as the encoding writes them.
  std::map<std::string_view, Field> result;
  const auto set = [&](std::string_view key, Field f) {
    f.key = key;
    result.insert_or_assign(key, std::move(f));
  };
  for (const FieldMapping& row : defaultFieldMapping) {
    if (const auto v = resolvePath(source, row.sourcePath))
      set(row.targetKey, {{}, Field::Copied, *v, {}});
  }
  // This may also add the key: a record with casenumbershort "X-1" and no casenumber still gets an
  // incidentId.
  if (const auto s = resolvePath(source, "casenumbershort");
      s && s->IsString() && !s->IsEmptyString()) {
    set("incidentId", {{}, Field::Copied, *s, {}});
  }
  // At this point incidentId can only be a Copied field, so `source` holds its value. A number or
  // a boolean stays as it is and gets no date.
  if (const auto id = result.find("incidentId");
      id != result.end() && id->second.source.IsString()) {
    // Taken from the result, so the table must have been applied by now. The new id is complete
    // before `set` overwrites the field that `id` points to.
    const auto start = result.find("incidentStart");
    const auto startValue =
        start == result.end() ? std::nullopt : std::optional(start->second.source);
    set("incidentId",
        {{}, Field::Made, {}, buildIncidentId(id->second.source.AsString(), startValue)});
  }
  if (const auto depts = source.Find("caseDepartments");
      depts && depts->IsArray() && hasInformed(*depts)) {
    set("incidentInformed", {{}, Field::Informed, *depts, {}});
  }
  // The map iterates in key order, which becomes the order of the members in the body.
  for (auto& [key, field] : result) fields_.push_back(std::move(field));
}

// Defined here because Field is complete only in this file, and a vector needs the complete type
// to destroy or move its elements.
MappedRecord::~MappedRecord() = default;
MappedRecord::MappedRecord(MappedRecord&&) noexcept = default;

std::unique_ptr<json::Producer> MappedRecord::Body() const {
  return std::make_unique<RecordProducer>(fields_);
}

bool RecordProducer::Next(json::Emitter& e) {
  if (!opened_) {
    e.Text("{");
    opened_ = true;
    return true;
  }
  if (next_ < fields_.size()) {
    const MappedRecord::Field& f = fields_[next_];
    // `f` was bound before next_ moves on, so the lines below still write the same field.
    e.Text(next_++ == 0 ? "" : ",");
    e.Text(json::EncodeString(f.key));
    e.Text(":");
    if (f.kind == MappedRecord::Field::Copied) {
      e.Raw(f.source);
    } else if (f.kind == MappedRecord::Field::Made) {
      e.String(f.made);
    } else {
      e.Push(informedProducer(f.source));
    }
    return true;
  }
  // next_ is at the end both before and after the brace is written, so a flag has to tell the two
  // apart.
  if (closed_) return false;
  e.Text("}");
  closed_ = true;
  return true;
}

base::Result<std::string> readRecordText(const base::WatchedFile& file) {
  // ReadAll is called only for the error it gives on a file over the limit.
  if (file.size() > MaxJSONRecordSize) return file.ReadAll(MaxJSONRecordSize).error();
  // At most the size the file had when it was opened (what the record was
  // charged for): one that has grown since is read no further.
  std::string content(static_cast<std::size_t>(file.size()), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    // A read may give fewer bytes than asked for, so the loop goes on from `got` until the buffer
    // is full or a read gives 0.
    auto n = file.ReadAt(got, content.data() + got, content.size() - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  // Drops the zero bytes that were never filled when the file ended early, so they do not reach
  // the JSON check.
  content.resize(got);
  char more = 0;
  // Asks for one byte past the text: getting it means the file now goes on beyond the size it was
  // opened with.
  auto n = file.ReadAt(got, &more, 1);
  if (!n.ok()) return n.error();
  if (*n != 0) return base::Error(file.path() + ": file changed size while it was read");
  if (auto top = json::ReadObjectText(content); !top.ok()) {
    return base::Error::Wrap(top.error(),
                             "invalid JSON in " + std::string(base::BaseName(file.path())));
  }
  return content;
}

base::Result<std::string> buildJSONBody(const std::string& filePath) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return file.error();
  auto text = readRecordText(*file);
  if (!text.ok()) return text.error();
  // Text, extents and record are declared in the order they depend on each other, so they are
  // destroyed in the reverse order.
  const json::Extents extents(*text);
  const MappedRecord record{json::RawValue(*text, &extents)};
  return json::EncodeAll([&] { return record.Body(); });
}

std::optional<json::RawValue> resolvePath(json::RawValue data, std::string_view path) {
  // Without a dot this is npos, and substr then takes the whole path as one key.
  const size_t dot = path.find('.');
  const auto found = data.Find(path.substr(0, dot));
  if (!found || dot == std::string_view::npos) return found;
  // More of the path is left, and only an object can have keys to follow.
  if (!found->IsObject()) return std::nullopt;
  return resolvePath(*found, path.substr(dot + 1));
}

std::string extractShortId(std::string_view id) {
  const auto m = casenumberRe.Match(id);
  if (!m) return std::string(id);
  std::string shortId(m->letter);
  shortId += m->serial;
  return shortId;
}

std::string buildIncidentId(std::string_view id, std::optional<json::RawValue> incidentStart) {
  std::string result = extractShortId(id);
  if (incidentStart) {
    // The space is added only along with a date, so an id without one has no trailing blank.
    if (const std::string date = extractDate(*incidentStart); !date.empty()) {
      result += ' ';
      result += date;
    }
  }
  return result;
}

std::string extractDate(json::RawValue v) {
  if (!v.IsString()) return "";
  const std::string text = v.AsString();
  const std::string_view s = text;
  if (!hasDate(s)) return "";
  // Date alone, or date "T" time with or without a zone.
  if (s.size() > 10) {
    if (s[10] != 'T') return "";
    const size_t end = skipTime(s, 11);
    if (end == std::string_view::npos) return "";
    // Ending exactly at the end is a time without a zone. In "2024-05-01T9:03:22Z" skipTime
    // returns 18, where isZone finds "Z".
    if (end != s.size() && !isZone(s, end)) return "";
  }
  return std::string(s.substr(0, 10));
}

}  // namespace tavo::upload
