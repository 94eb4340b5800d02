/*
 * Exercises the mapping at two levels: whole files through buildJSONBody, and the single steps for
 * records, case numbers, dates, ids and paths on small inputs. Bodies are compared byte for byte,
 * so key order, number form and escaping are part of what is checked. Error texts are compared in
 * the same way, because callers see them unchanged. The file tests write into a temporary
 * directory of their own, while mapText runs the record mapping on text alone. A loop of random
 * edits covers input that has no body known beforehand.
 */
#include "upload/mapping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tavo::upload {
namespace {

using testing::TempDir;

// Holds parts that must not show up in the body: "operator" has no mapping, the last department
// has an empty name and the last vehicle has only a typ. It is also the starting text for the
// random edits further down.
constexpr char WorkedExample[] = R"({
  "casenumber": "B 1.23 240501 17",
  "caseheadword": "Fire <roof> & smoke",
  "casetime": "2024-05-01T14:03:22+02:00",
  "casecategory": "B2",
  "caselocation": "Main Street 5",
  "caselat": 48.1371540,
  "caselon": 11.576124,
  "caseinfo": "Smoke visible\nfrom street",
  "caseDepartments": [
    {
      "viewName": "Station North",
      "alarmedAt": "2024-05-01T14:04:00+02:00",
      "caseVehicles": [
        {"viewName": "Engine 1", "typ": "HLF"},
        {"viewName": "Ladder 2"},
        {"typ": "RW"}
      ]
    },
    {"viewName": "Station South"},
    {"viewName": ""}
  ],
  "operator": "x"
}
)";

// The id is the letter "B", the serial "17" and the date of casetime. The trailing zero of caselat
// is gone, since numbers are encoded anew. The line with the vehicles uses the delimiter j because
// its text contains a parenthesis followed by a quote, which would end a plain raw string.
constexpr char WorkedExampleBody[] =
    R"({"incidentCategory":"B2","incidentDescription":"Smoke visible\nfrom street",)"
    R"("incidentId":"B17 2024-05-01","incidentInformed":[{"department":"Station North",)"
    R"j("informedAt":"2024-05-01T14:04:00+02:00","vehicles":["Engine 1 (HLF)","Ladder 2"]},)j"
    R"({"department":"Station South","informedAt":null,"vehicles":null}],)"
    R"("incidentLatitude":48.137154,"incidentLocation":"Main Street 5",)"
    R"("incidentLongitude":11.576124,"incidentStart":"2024-05-01T14:03:22+02:00",)"
    R"("incidentTitle":"Fire \u003croof\u003e \u0026 smoke"})";

TEST(BuildJSONBodyTest, FilesMapToExactBodies) {
  // A casenumbershort of "B 17" is not a full case number, so it is kept whole and only gets the
  // date. The number 4711 stays a number and gets none. A casetime with a space in place of "T" is
  // still copied as found.
  const struct {
    // The literals with invalid UTF-8 are split, because a "b" right after \xff would be read as
    // one more hex digit of the escape.
    std::string_view content;
    // A UTF-8 sequence that breaks off gives one U+FFFD for each of its bytes, so \xe2\x82 comes
    // out as two.
    std::string_view body;
  } cases[] = {
      {WorkedExample, WorkedExampleBody},
      {R"({"casenumber":"B 1.23 240501 17","casenumbershort":"B 17","casetime":"2024-05-01"})",
       R"({"incidentId":"B 17 2024-05-01","incidentStart":"2024-05-01"})"},
      {R"({"casenumber":4711,"casetime":"2024-05-01 14:03:22","caselat":null})",
       R"({"incidentId":4711,"incidentLatitude":null,"incidentStart":"2024-05-01 14:03:22"})"},
      {" null\n", "{}"},
      {R"({"caseheadword":"first","caseheadword":"second"})", R"({"incidentTitle":"second"})"},
      // Text as the API receives it: invalid UTF-8 and lone surrogates as
      // U+FFFD, escapes resolved and written in the wire form.
      {"{\"caseinfo\":\"a\xff"
       "b\xe2\x82\",\"casecategory\":\"\\ud800x\\udc00\"}",
       "{\"incidentCategory\":\"\xef\xbf\xbdx\xef\xbf\xbd\","
       "\"incidentDescription\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {R"({"caseheadword":"\u0001\/\u007f\u2028\u2029\ud83d\ude92 <&>"})",
       "{\"incidentTitle\":\"\\u0001/\x7f\\u2028\\u2029\xf0\x9f\x9a\x92 "
       "\\u003c\\u0026\\u003e\"}"},
      {R"({"caseDepartments":[{"viewName":"A\tB","caseVehicles":[{"viewName":"\"1\"","typ":"\\"}]}]})",
       R"j({"incidentInformed":[{"department":"A\tB","informedAt":null,"vehicles":["\"1\" (\\)"]}]})j"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Adds the content of the case to any failure below, since all cases share one test.
    SCOPED_TRACE(c.content);
    const auto body = buildJSONBody(dir.Write("a.json", std::string(c.content)));
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, c.body);
  }
}

// Offsets count bytes from zero over the whole text: in {} {} the second opening brace is at 3,
// and the tab in the caseinfo case is at 14, after the brace, the ten bytes of the key, the colon,
// the quote and the "a". 1e400 is well-formed JSON but does not fit a double, so it is refused as
// well.
TEST(BuildJSONBodyTest, UndecodableContentNamesTheFileAndWrapsTheDecoderError) {
  const struct {
    std::string_view content;
    std::string_view reason;  // the decoder's own words, after the prefix
  } cases[] = {
      {"[]", "expected an object at top level, found array at offset 0"},
      {R"("text")", "expected an object at top level, found string at offset 0"},
      {" 12", "expected an object at top level, found number at offset 1"},
      {"true", "expected an object at top level, found boolean at offset 0"},
      {"", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", R"(invalid character '\xef' looking for beginning of value at offset 0)"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"{\"caseinfo\":\"a\tb\"}", R"(invalid character '\t' in string literal at offset 14)"},
      {R"({"caselat":1e400})", "number 1e400 out of range of a 64-bit float at offset 11"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The message must name the file without its directory, so the expected text holds the base
    // name alone.
    const auto body = buildJSONBody(dir.Write("incident-7.json", std::string(c.content)));
    ASSERT_FALSE(body.ok()) << *body;
    EXPECT_EQ(body.error().Message(), "invalid JSON in incident-7.json: " + std::string(c.reason));
    // Has to stop the test when there is no cause, because the next line dereferences it.
    ASSERT_NE(body.error().Cause(), nullptr);
    EXPECT_EQ(body.error().Cause()->Message(), c.reason);
  }
}

// Whatever a file holds, mapping it never crashes: it gives an API record
// or the decode failure.
TEST(BuildJSONBodyTest, HostileFilesGiveARecordOrAnError) {
  TempDir dir;
  const size_t depth = json::MaxNestingDepth - 1;  // the record itself is one level
  // Together with the enclosing object these arrays reach the nesting limit exactly and must pass.
  // The second file wraps them in one more array, which is one level too many.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto body = buildJSONBody(dir.Write("deep.json", R"({"caseinfo":)" + nested + "}"));
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"incidentDescription":)" + nested + "}");
  body = buildJSONBody(dir.Write("deeper.json", R"({"caseinfo":[)" + nested + "]}"));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message().rfind("invalid JSON in deeper.json: ", 0), 0u);

  // Half of the record limit, held in a single string, so the size check lets it through.
  const std::string big(4 << 20, 'x');
  body = buildJSONBody(dir.Write("big.json", R"({"caseinfo":")" + big + R"("})"));
  ASSERT_TRUE(body.ok());
  // The 26 bytes are what surrounds the text: two braces, the 21 bytes of the quoted key
  // incidentDescription, a colon and the two quotes of the value.
  EXPECT_EQ(body->size(), big.size() + 26);

  // The fixed seed gives the same edits on every run, so a failure can be repeated.
  std::mt19937 rng(17);
  const std::string seed = WorkedExample;
  for (int i = 0; i < 500; ++i) {
    std::string content = seed;
    // The bound is drawn again before each pass. It is at least 1, so the first edit always
    // happens, and at most 3, so there are one to three edits.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      // Three edits erase at most 18 bytes of a much longer text, so the size cannot become zero
      // here.
      const size_t at = rng() % content.size();
      if (rng() % 2 == 0) {
        content[at] = static_cast<char>(rng());
      } else {
        // erase stops at the end of the text, so a position close to it needs no special care.
        content.erase(at, 1 + rng() % 6);
      }
    }
    body = buildJSONBody(dir.Write("m.json", content));
    if (!body.ok()) {
      // A refusal is fine as long as it is about the JSON; an error from opening or reading the
      // file would begin differently.
      EXPECT_EQ(body.error().Message().rfind("invalid JSON in m.json: ", 0), 0u);
      continue;
    }
    // No exact body is known for an edited record, so only what holds for all of them is checked:
    // the body decodes to an object and its keys begin with "incident".
    const auto record = json::Decode(*body);
    ASSERT_TRUE(record.ok() && record->IsObject()) << *body;
    for (const auto& [key, value] : record->AsObject()) EXPECT_EQ(key.rfind("incident", 0), 0u);
  }
}

TEST(BuildJSONBodyTest, ReadErrorsComeBackUnchanged) {
  TempDir dir;
  const std::string missing = dir.Join("missing.json");
  auto body = buildJSONBody(missing);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "open " + missing + ": no such file or directory");
  // The error code has to be reachable from the error itself, not just readable in its text.
  EXPECT_EQ(base::ErrnoOf(body.error()), ENOENT);

  body = buildJSONBody(dir.path());  // a directory
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), dir.path() + ": not a regular file");

  // A record over the limit is refused unread.
  const std::string big = dir.Write("big.json", std::string(MaxJSONRecordSize + 1, ' '));
  // The file is one byte over the limit and holds only spaces. Had it been read, the message would
  // be about invalid JSON, so this text shows that the size was checked first.
  body = buildJSONBody(big);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), big + ": file is larger than 8 MiB");
}

// The body for a source record given as JSON text.
std::string mapText(std::string_view source) {
  const auto top = json::ReadObjectText(source);
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns a string, so
  // the failure is reported here and the next line leaves by hand.
  EXPECT_TRUE(top.ok()) << source;
  // An empty string is not a JSON body, so the comparison in the caller fails as well.
  if (!top.ok()) return "";
  const MappedRecord record(*top);
  return json::EncodeAll([&] { return record.Body(); });
}

TEST(ApplyMappingTest, RecordEdgeCases) {
  // With casenumber 4711 and casenumbershort "S 1.0 240501 3" the id is "S3": the short field wins
  // even over a number, and is then shortened like any other id. "2024-02-30" names no real day,
  // so "X-1" gets no date, yet incidentStart is still copied.
  const struct {
    std::string_view source;
    // Numbers are compared in their encoded form: 100.0 becomes 100, 0.0000001 becomes 1e-7, 1e21
    // gains a plus sign and -0.0 keeps its minus.
    std::string_view body;
  } cases[] = {
      {"{}", "{}"},
      // Nothing mapped and no usable department.
      {R"({"operator":"x","casenumbershort":"","caseDepartments":[1,{"viewName":""},)"
       R"({"viewName":5},{"typ":"x"}]})",
       "{}"},
      {R"({"casenumber":null,"casetime":"2024-05-01T14:03:22Z"})",
       R"({"incidentId":null,"incidentStart":"2024-05-01T14:03:22Z"})"},
      // casenumbershort counts only as a non-empty string.
      {R"({"casenumber":"F 2.5 240501 0042","casenumbershort":""})", R"({"incidentId":"F0042"})"},
      {R"({"casenumber":"F 2.5 240501 0042","casenumbershort":7})", R"({"incidentId":"F0042"})"},
      {R"({"casenumber":"F 2.5 240501 0042","casenumbershort":null})", R"({"incidentId":"F0042"})"},
      {R"({"casenumber":4711,"casenumbershort":"S 1.0 240501 3"})", R"({"incidentId":"S3"})"},
      {R"({"casenumbershort":"X-1","casetime":"2024-02-30"})",
       R"({"incidentId":"X-1","incidentStart":"2024-02-30"})"},
      // Ids that are not strings are copied as they are, without a date.
      {R"({"casenumber":true,"casetime":"2024-05-01"})",
       R"({"incidentId":true,"incidentStart":"2024-05-01"})"},
      {R"({"casenumber":{"b":1,"a":2},"casetime":"2024-05-01"})",
       R"({"incidentId":{"a":2,"b":1},"incidentStart":"2024-05-01"})"},
      // Copied values keep their type; objects come out sorted.
      {R"({"caseinfo":{"z":[1.50],"a":{"y":null,"b":"<"}},"casecategory":["B",2]})",
       R"({"incidentCategory":["B",2],"incidentDescription":{"a":{"b":"\u003c","y":null},)"
       R"("z":[1.5]}})"},
      {R"({"caselat":1e21,"caselon":0.0000001,"casecategory":100.0,"caselocation":-0.0})",
       R"({"incidentCategory":100,"incidentLatitude":1e+21,"incidentLocation":-0,)"
       R"("incidentLongitude":1e-7})"},
      {R"({"caseDepartments":{"viewName":"A"}})", "{}"},
      // Departments: vehicles null when no label is collected.
      {R"({"caseDepartments":[{"viewName":"A","caseVehicles":[]},)"
       R"({"viewName":"B","caseVehicles":"Engine"},)"
       R"({"viewName":"C","caseVehicles":[{"typ":"HLF"},{"viewName":""},"x",null]}]})",
       R"({"incidentInformed":[{"department":"A","informedAt":null,"vehicles":null},)"
       R"({"department":"B","informedAt":null,"vehicles":null},)"
       R"({"department":"C","informedAt":null,"vehicles":null}]})"},
      // Vehicle types count only as non-empty strings; alarmedAt is copied.
      {R"({"caseDepartments":[{"viewName":"A","alarmedAt":1714564800,"caseVehicles":[)"
       R"({"viewName":"E1","typ":7},{"viewName":"E2","typ":""},{"viewName":"E3","typ":"RW"}]},)"
       R"({"viewName":"B","alarmedAt":{"z":1,"a":null}},{"viewName":"C","alarmedAt":null}]})",
       R"({"incidentInformed":[{"department":"A","informedAt":1714564800,)"
       R"j("vehicles":["E1","E2","E3 (RW)"]},)j"
       R"({"department":"B","informedAt":{"a":null,"z":1},"vehicles":null},)"
       R"({"department":"C","informedAt":null,"vehicles":null}]})"},
  };
  for (const auto& c : cases) {
    // The source is printed on failure and the loop goes on, so one run shows every case that
    // differs.
    EXPECT_EQ(mapText(c.source), c.body) << c.source;
  }
}

TEST(CaseNumberTest, ShortIds) {
  // The first character may be a digit or "_", so "7 10.0 000000 8" gives "78"; it also shows that
  // the six digits need not form a date. The long run of nines comes through digit for digit,
  // because the serial is never turned into a number.
  const struct {
    std::string_view id;
    // Equal to the id when the pattern does not match. Those cases include a day of five or seven
    // digits, a missing point, a vertical tab or no-break space as separator, and text before or
    // after the number.
    std::string_view shortId;
  } cases[] = {
      {"B 1.23 240501 17", "B17"},
      {"F 2.5 240501 0042", "F0042"},
      {"B\t1.23\t\t240501 \t 17", "B17"},
      {"B  1.23   240501    17", "B17"},
      {"B\f1.23\r240501\n17", "B17"},
      {"7 10.0 000000 8", "78"},
      {"_ 1.2 123456 99999999999999999999", "_99999999999999999999"},
      // No match: the id stays whole.
      {"BB 1.23 240501 17", "BB 1.23 240501 17"},
      {"B 1.23 240501 17\n", "B 1.23 240501 17\n"},
      {"B 1.23 24050 17", "B 1.23 24050 17"},
      {"B 1.23 2405011 17", "B 1.23 2405011 17"},
      {"B 123 240501 17", "B 123 240501 17"},
      {"B 1. 240501 17", "B 1. 240501 17"},
      {"B .5 240501 17", "B .5 240501 17"},
      {"B\v1.23 240501 17", "B\v1.23 240501 17"},
      {"B\u00a01.23 240501 17", "B\u00a01.23 240501 17"},
      {" B 1.23 240501 17", " B 1.23 240501 17"},
      {"B 1.23 240501 17 ", "B 1.23 240501 17 "},
      {"B 1.23 240501", "B 1.23 240501"},
      {"\u00c4 1.23 240501 17", "\u00c4 1.23 240501 17"},
      {"- 1.23 240501 17", "- 1.23 240501 17"},
      {"B 1.23 240501 1x", "B 1.23 240501 1x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractShortId(c.id), c.shortId) << c.id;
  }
  // The short id leaves out the day group, so the groups are checked on the matcher itself. The
  // serial keeps its zeros because it is a view of the text.
  const auto m = casenumberRe.Match("K 3.14 991231 005");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->letter, "K");
  EXPECT_EQ(m->day, "991231");
  EXPECT_EQ(m->serial, "005");
}

TEST(ExtractDateTest, TimestampForms) {
  // The pairs around a limit belong together: 2000-02-29 exists and 1900-02-29 does not, 23:59:59
  // passes and 24:00:00 fails. A fraction may have any number of digits but needs at least one, so
  // both "22." and "22.Z" are refused.
  const struct {
    std::string_view text;
    std::string_view date;
  } cases[] = {
      {"2024-05-01T14:03:22.123Z", "2024-05-01"},
      {"2024-05-01T14:03:22,5+02:00", "2024-05-01"},
      {"2024-05-01T14:03:22.123456789123-03:30", "2024-05-01"},
      {"2024-05-01T14:03:22+02:00", "2024-05-01"},
      {"2024-05-01T23:30:00-05:00", "2024-05-01"},  // as written, not moved to UTC
      {"2024-05-01T14:03:22", "2024-05-01"},
      {"2024-05-01T14:03:22.5", "2024-05-01"},
      {"2024-05-01T9:03:22Z", "2024-05-01"},
      {"2024-05-01T0:00:00", "2024-05-01"},
      {"2024-05-01", "2024-05-01"},
      {"2024-02-29", "2024-02-29"},
      {"2000-02-29T00:00:00Z", "2000-02-29"},
      {"2024-12-31T23:59:59Z", "2024-12-31"},
      // No date.
      {"2024-05-01t14:03:22Z", ""},
      {"2024-05-01T14:03:22z", ""},
      {"2024-05-01 14:03:22", ""},
      {"2024-05-01T14:03", ""},
      {"2024-05-01T14:03:22+0200", ""},
      {"2024-05-01T14:03:22+02", ""},
      {"2024-05-01T14:03:22.Z", ""},
      {"2024-05-01T14:03:22.", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T14:60:00Z", ""},
      {"2024-05-01T14:03:60Z", ""},
      {"2024-05-01T123:03:22Z", ""},
      {"2024-05-01T14:3:22Z", ""},
      {"2024-05-01T", ""},
      {"2023-02-29", ""},
      {"1900-02-29", ""},
      {"2024-04-31", ""},
      {"2024-13-01", ""},
      {"2024-00-10", ""},
      {"2024-05-00", ""},
      {"2024-5-01", ""},
      {"24-05-01", ""},
      {" 2024-05-01", ""},
      {"2024-05-01 ", ""},
      {"2024-05-01T14:03:22Z ", ""},
      {"2024-05-01Z", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The encoded string is a temporary that lives until the end of this full expression, so it is
    // still there while extractDate reads it.
    EXPECT_EQ(extractDate(json::RawValue(json::EncodeString(c.text))), c.date) << c.text;
  }
  // The digits look like a date, but the value is a number and is turned down by its kind before
  // any text is looked at.
  EXPECT_EQ(extractDate(json::RawValue("20240501")), "");
  EXPECT_EQ(extractDate(json::RawValue("null")), "");
  EXPECT_EQ(extractDate(json::RawValue(R"("2024-05-01T")")), "");  // escaped, then read
  EXPECT_EQ(extractDate(json::RawValue(R"("2024-05-01")")), "2024-05-01");
}

TEST(BuildIncidentIdTest, DateIsAppendedOnlyWhenFound) {
  const json::RawValue start(R"("2024-05-01T14:03:22Z")");
  const json::RawValue noDate(R"("yesterday")");
  EXPECT_EQ(buildIncidentId("B 1.23 240501 17", start), "B17 2024-05-01");
  // A start without a date must not leave a trailing space behind the id.
  EXPECT_EQ(buildIncidentId("B 1.23 240501 17", noDate), "B17");
  EXPECT_EQ(buildIncidentId("B 1.23 240501 17", std::nullopt), "B17");
  // An id that is not a case number stays whole and still gets the date.
  EXPECT_EQ(buildIncidentId("free text", start), "free text 2024-05-01");
}

TEST(ResolvePathTest, PresentNullIsFound) {
  // Has a null at two depths, an object to descend into and a string, so that each way a path can
  // end is covered.
  const json::RawValue o(R"({"a":{"b":null,"c":{"d":1}},"n":null,"s":"x"})");
  auto v = resolvePath(o, "a.b");
  ASSERT_TRUE(v.has_value());
  // The kind is checked too, since a found null and a missing key would otherwise be easy to
  // confuse.
  EXPECT_EQ(v->kind(), json::RawValue::Kind::Null);
  v = resolvePath(o, "a.c.d");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text(), "1");
  EXPECT_TRUE(resolvePath(o, "n").has_value());
  EXPECT_FALSE(resolvePath(o, "a.x").has_value());
  EXPECT_FALSE(resolvePath(o, "x").has_value());
  // The first key exists but holds a string, and in the next line a null; neither has keys, so the
  // rest of the path finds nothing.
  EXPECT_FALSE(resolvePath(o, "s.length").has_value());
  EXPECT_FALSE(resolvePath(o, "n.x").has_value());
  EXPECT_FALSE(resolvePath(json::RawValue("{}"), "casenumber").has_value());
}

}  // namespace
}  // namespace tavo::upload
