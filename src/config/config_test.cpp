/*
 * Checks the configuration code from the outside: address normalisation, JSON decoding, loading,
 * encoding and the validation of a record. Most tests walk a table of inputs and compare the whole
 * result or the whole error message, so a change of wording or of the order of problems fails here
 * as much as a change of behaviour. The pure functions are called directly; loading and validation
 * work on real files below a temporary directory, because their messages carry paths and system
 * errors. The validation tests share a fixture that turns the outcome into one string, empty for a
 * usable record.
 */
#include "config/config.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace tavo::config {
namespace {

using testing::TempDir;

TEST(NormalizeBaseUrl, Table) {
  struct Case {
    const char* in;
    const char* want;  // normalised address, or the error message
    // Decides how `want` is read: true for an address, false for a message.
    bool ok;
  } cases[] = {
      {"  HTTPS://192.168.1.20:8443/api/v2/?debug=1#top  ", "https://192.168.1.20:8443", true},
      {"http://192.168.1.20", "http://192.168.1.20", true},
      {"http://Example.COM/", "http://Example.COM", true},
      {"https://user:pw@host.example:443/x", "https://host.example:443", true},
      {"http://[fe80::1]:8080/p", "http://[fe80::1]:8080", true},
      {"http://[::1]", "http://[::1]", true},
      {"\thttp://h\n", "http://h", true},
      {"\xc2\xa0https://h:1/x\xe3\x80\x80", "https://h:1", true},  // Unicode spaces trimmed too
      // The host part is kept as written: escapes are checked, not resolved,
      // so none can smuggle a path, an "@" or a NUL into the address; the
      // HTTP client takes none in a host name (only in an IPv6 zone).
      {"http://h%2Fevil/x",
       "the HTTP client cannot parse \"http://h%2Fevil/api/incident/generic\": Bad hostname",
       false},
      {"http://h%40x%00",
       "the HTTP client cannot parse \"http://h%40x%00/api/incident/generic\": Bad hostname",
       false},
      {"http://[fe80::1%25eth0]:8080/x", "http://[fe80::1%25eth0]:8080", true},
      {"http://h%zz", "parse \"http://h%zz\": invalid URL escape \"%zz\"", false},
      {"ftp://192.168.1.20", "scheme must be http or https", false},
      {"", "scheme must be http or https", false},
      {"192.168.1.20:8443",
       "parse \"192.168.1.20:8443\": first path segment in URL cannot contain colon", false},
      {"localhost", "scheme must be http or https", false},
      {"http:192.168.1.20", "host is missing", false},
      {"https://", "host is missing", false},
      {"http:///path", "host is missing", false},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host", false},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host", false},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host", false},
      {"://x", "parse \"://x\": missing protocol scheme", false},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name", false},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\"", false},
      {"http://h\x01", "parse \"http://h\\x01\": invalid control character in URL", false},
      // An address the daemon could never connect to.
      {"https://:443", "host name is missing", false},
      {"https://user@:443/x", "host name is missing", false},
      {"http://[]:80", "host name is missing", false},
      {"http://:", "host name is missing", false},
      {"https://h:0", "port must be between 1 and 65535", false},
      {"https://h:65536", "port must be between 1 and 65535", false},
      {"https://h:99999999999999999999", "port must be between 1 and 65535", false},
      {"http://[::1]:0", "port must be between 1 and 65535", false},
      {"ftp://:0", "scheme must be http or https", false},
      {"https://h:1", "https://h:1", true},
      {"https://h:65535", "https://h:65535", true},
      {"https://h:00443", "https://h:00443", true},
      {"http://[::1]:65535", "http://[::1]:65535", true},
      {"http://h:", "http://h:", true},  // an empty port means the scheme's own
  };
  for (const auto& c : cases) {
    auto got = normalizeBaseUrl(c.in);
    // Fatal, so the first row with the wrong kind of outcome ends the test and the text of an
    // address is not compared with that of an error.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.in;
  }
}

// Addresses found by fuzzing that the normaliser took and the HTTP client
// refuses: every request would fail before it leaves.
TEST(NormalizeBaseUrl, WhatTheHttpClientRefusesIsInvalid) {
  // There is no `ok` here since each row must fail. The row with a double quote in the host shows
  // that the message escapes it with a backslash, as Quoted describes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://>", "the HTTP client cannot parse \"http://>/api/incident/generic\": Bad hostname"},
      {"http://[1:2]",
       "the HTTP client cannot parse \"http://[1:2]/api/incident/generic\": Bad IPv6 address"},
      {"http://a:b:80",
       "the HTTP client cannot parse \"http://a:b:80/api/incident/generic\": Port number was not "
       "a decimal number between 0 and 65535"},
      {"http://a%2Fb",
       "the HTTP client cannot parse \"http://a%2Fb/api/incident/generic\": Bad hostname"},
      {"https://a<b>/x",
       "the HTTP client cannot parse \"https://a<b>/api/incident/generic\": Bad hostname"},
      {"http://a\"b",
       "the HTTP client cannot parse \"http://a\\\"b/api/incident/generic\": Bad hostname"},
      // Trimmed on a second reading, these would make the address checked
      // another than the one used.
      {"http://a\xc2\xa0/x", "parse \"http://a\xc2\xa0/x\": invalid character U+00A0 in host name"},
      {"http://a\xe3\x80\x80:80",
       "parse \"http://a\xe3\x80\x80:80\": invalid character U+3000 in host name"},
      {"http://a\xc2\x85z", "parse \"http://a\xc2\x85z\": invalid character U+0085 in host name"},
      {"http://a\xc2\x9bz", "parse \"http://a\xc2\x9bz\": invalid character U+009B in host name"},
  };
  for (const auto& c : cases) {
    auto got = normalizeBaseUrl(c.in);
    // The streamed `*got` is evaluated only when the assertion fails, which is just when there is
    // an address to read.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
    // The same input goes through the record as well: the fields are key, address, PDF, JSON and
    // quarantine directory, in that order. NormalizeConfig must pass the reason on unchanged
    // behind its own prefix.
    Config cfg{"k", c.in, "", "/j", ""};
    auto normalized = NormalizeConfig(cfg);
    ASSERT_FALSE(normalized.ok()) << c.in;
    EXPECT_EQ(normalized.error().Message(), std::string("api_url is invalid: ") + c.want);
  }
}

// Whether the HTTP client's URL parser takes `url` as it stands.
bool curlTakes(const std::string& url) {
  // Calls the library directly instead of clientTakesUrl, so the property below is measured
  // without the function that normalisation relies on.
  CURLU* u = curl_url();
  // Flags 0 ask for the strictest parse, the same as in clientTakesUrl; a laxer flag here would
  // let endpoints pass that the production check refuses.
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Normalising a normalised address changes nothing, and the client takes
// both endpoints made from every address that is accepted.
TEST(NormalizeBaseUrl, IsAFixedPointAndItsEndpointsAreTakenByTheClient) {
  // Accepted and refused addresses are mixed without an expected result, because the property
  // concerns only those that are accepted. A new odd input can be added without working out its
  // outcome first.
  const std::vector<std::string> inputs = {"http://>",
                                           "http://[1:2]",
                                           "http://a:b:80",
                                           "http://a%2Fb",
                                           "http://a\xc2\xa0/x",
                                           "http://a\xc2\xa0",
                                           "\xc2\xa0http://a\xc2\xa0\xc2\xa0",
                                           "http://a\xe2\x80\x83z/",
                                           "  HTTPS://192.168.1.20:8443/api/v2/?debug=1#top  ",
                                           "http://Example.COM/",
                                           "https://user:pw@host.example:443/x",
                                           "http://[fe80::1]:8080/p",
                                           "http://[::1]",
                                           "\thttp://h\n",
                                           "http://[fe80::1%25eth0]:8080/x",
                                           "http://h:",
                                           "https://h:00443",
                                           "http://m\xc3\xbcnchen.example/x",
                                           "http://h#x y",
                                           "http://h?a=b c",
                                           "http://u@h@i/x",
                                           "http://a_b~c",
                                           "http://h:1\xc2\xa0",
                                           "http://[::1]\xc2\xa0",
                                           "http://h%41",
                                           "http://%",
                                           "http://h/%zz",
                                           "http://h;x",
                                           "http://h!",
                                           "http://h\xff",
                                           "http://h\xff\xc2\xa0",
                                           "http://\xc2\xa0h"};
  // Counts the rows that reach the checks, since refused ones are skipped silently.
  int accepted = 0;
  for (const std::string& in : inputs) {
    auto once = normalizeBaseUrl(in);
    if (!once.ok()) continue;
    ++accepted;
    auto twice = normalizeBaseUrl(*once);
    ASSERT_TRUE(twice.ok()) << in << " -> " << *once << ": " << twice.error().Message();
    EXPECT_EQ(*twice, *once) << in;
    EXPECT_TRUE(curlTakes(*once + kJSONEndpointPath)) << in;
    EXPECT_TRUE(curlTakes(*once + kPDFEndpointPath)) << in;
  }
  EXPECT_GE(accepted, 15);  // the property held for addresses, not only for refusals
}

// NormalizeConfig assigns the address only after normalisation has succeeded, which is what leaves
// the record untouched here.
TEST(NormalizeConfig, WrapsReasonAndKeepsRecordOnFailure) {
  Config cfg{"", "ftp://x", "", "", ""};
  auto s = NormalizeConfig(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "api_url is invalid: scheme must be http or https");
  // Must be fatal: the next line dereferences the cause.
  ASSERT_NE(s.error().Cause(), nullptr);
  // The cause holds the bare reason, without the "api_url is invalid: " prefix of the outer error.
  EXPECT_EQ(s.error().Cause()->Message(), "scheme must be http or https");
  EXPECT_EQ(cfg.api_url, "ftp://x");
}

// The later of two keys for one setting wins, whichever is spelled exactly: "API_KEY" after
// "api_key" gives "third". Exact matching decides only which setting a single key belongs to, not
// which of two members counts.
TEST(DecodeConfig, ReadingRules) {
  // In the row with KELVIN SIGN the third key has an "x" left over after the name is matched, so
  // it fills nothing and "k" stays. Its string literals are split because the E or e after \xaa is
  // a hexadecimal digit and would be read as part of the escape.
  struct Case {
    const char* text;
    // Compared also when `ok` is false: a number for api_key is an error, but the four strings
    // after it are still stored.
    Config want;
    bool ok;
  } cases[] = {
      {R"({"Api_Key":"k","JSON_DIR":"/j","apikey":"ignored"})", {"k", "", "", "/j", ""}, true},
      // Letter case in the Unicode sense: KELVIN SIGN is an upper-case k,
      // LONG S a lower-case s, and dotted and dotless I are forms of i.
      {"{\"API_\xe2\x84\xaa"
       "EY\":\"k\",\"j\\u017fon_dir\":\"/j\",\"api_\xe2\x84\xaa"
       "eyx\":\"x\",\"PDF_D\\u0130R\":\"/p\",\"quarant\\u0131ne_dir\":\"/q\"}",
       {"k", "", "/p", "/j", "/q"},
       true},
      {R"({"api_key":"a","api_key":null})", {"a", "", "", "", ""}, true},
      {R"({"API_KEY":"first","api_key":"second"})", {"second", "", "", "", ""}, true},
      {R"({"api_key":"second","API_KEY":"third"})", {"third", "", "", "", ""}, true},
      {"null", {}, true},
      {R"({"api_key":4711,"api_url":"http://x","pdf_dir":"/p","json_dir":"/j","quarantine_dir":"/q"})",
       {"", "http://x", "/p", "/j", "/q"},
       false},
      {R"({"json_dir":"/j","pdf_dir":{"a":1}})", {"", "", "", "/j", ""}, false},
      {R"(["api_key"])", {}, false},
      {R"({"api_key":"k")", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, since decoding only assigns what it finds and never clears a
    // field.
    Config got;
    auto s = DecodeConfig(c.text, got);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Follows the stages of loading: reading, decoding, normalising. The stage that fails decides how
// much of the record is filled.
TEST(LoadConfig, ErrorsKeepWhatWasRead) {
  TempDir tmp;
  // Reading fails before anything is decoded, so the record equals a default one and the message
  // names the path.
  auto missing = LoadConfig(tmp.Join("none.json"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(),
            "open " + tmp.Join("none.json") + ": no such file or directory");
  EXPECT_EQ(missing.config, Config{});

  // The file exists and can be read, so the error comes from the JSON decoder and holds no path.
  auto empty = LoadConfig(tmp.Write("empty.json", ""));
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->Message(), "unexpected end of JSON input");

  // Decoding succeeds and only the empty address is refused, so the other four settings must
  // survive.
  auto noUrl = LoadConfig(tmp.Write("nourl.json", R"({"api_key":"k","json_dir":"/j","pdf_dir":"/p",
      "quarantine_dir":"/q","api_url":""})"));
  ASSERT_TRUE(noUrl.error);
  EXPECT_EQ(noUrl.error->Message(), "api_url is invalid: scheme must be http or https");
  EXPECT_EQ(noUrl.config, (Config{"k", "", "/p", "/j", "/q"}));

  // Loading hands out the normalised address: the blanks and "/x" of the file are gone.
  auto good = LoadConfig(
      tmp.Write("good.json", R"({"api_key":"k","api_url":" https://h:1/x ","json_dir":"/j"})"));
  EXPECT_FALSE(good.error);
  EXPECT_EQ(good.config.api_url, "https://h:1");

  // The directory can be opened but not read, hence "read" in the message where the missing file
  // gives "open".
  auto dir = LoadConfig(tmp.path());
  ASSERT_TRUE(dir.error);
  EXPECT_EQ(dir.error->Message(), "read " + tmp.path() + ": is a directory");
}

// Keys that fill nothing are reported with the known key nearest to them;
// what is read does not change (letter case aside, a key is known).
TEST(DecodeConfig, UnknownKeysAreReportedOnceInOrder) {
  // A key given twice is listed once, at its first place, as "apikey" shows. A null value does not
  // hide an unknown key ("jsondir"), but a known key with null is not reported. For a top-level
  // array there are no members to look at, so the list stays empty.
  struct Case {
    const char* text;
    std::vector<UnknownKey> want;
    Config config;
  } cases[] = {
      {R"({"pdf_dirs":"/p","quarantine":"/q","json_dir":"/j"})",
       {{"pdf_dirs", "pdf_dir"}, {"quarantine", "quarantine_dir"}},
       {"", "", "", "/j", ""}},
      {R"({"API_KEY":"k","Json_Dir":"/j","apikey":"x","apikey":"y","_comment":"z"})",
       {{"apikey", "api_key"}, {"_comment", ""}},
       {"k", "", "", "/j", ""}},
      {R"({"jsondir":null,"url":"u","api-url":"v","PDF-DIR":"w","dir":"d"})",
       {{"jsondir", "json_dir"},
        {"url", "api_url"},
        {"api-url", "api_url"},
        {"PDF-DIR", "pdf_dir"},
        {"dir", "pdf_dir"}},
       {}},
      // Still reported when a value is of the wrong type.
      {R"({"api_key":1,"quarantine_dirr":"/q"})", {{"quarantine_dirr", "quarantine_dir"}}, {}},
      {R"({"api_key":"k"})", {}, {"k", "", "", "", ""}},
      {"null", {}, {}},
      {R"(["pdf_dirs"])", {}, {}},
  };
  for (const auto& c : cases) {
    // The status is discarded below because some rows fail to decode on purpose; the list and the
    // record must be right all the same.
    Config got;
    std::vector<UnknownKey> unknown;
    (void)DecodeConfig(c.text, got, &unknown);
    // Compares order, keys and suggestions together.
    EXPECT_EQ(unknown, c.want) << c.text;
    EXPECT_EQ(got, c.config) << c.text;
    // Decodes again without a list to show that collecting unknown keys has no effect on the
    // record.
    Config plain;
    (void)DecodeConfig(c.text, plain);
    EXPECT_EQ(plain, got) << c.text;
  }
}

// Each way of being near has its rows. "jsn_dir" is one edit from "json_dir".
// "QUARANTINE_DIRECTORY" is six edits from "quarantine_dir", and 6 * 3 = 18 is within its 20
// letters. "key" is four edits from "api_key", too many for either limit, but is contained in it
// and has the three letters needed; "ur" is contained in "api_url" and is too short.
TEST(NearestKey, Table) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"pdf_dirs", "pdf_dir"},
      {"quarantine", "quarantine_dir"},
      {"QUARANTINE_DIRECTORY", "quarantine_dir"},
      {"jsn_dir", "json_dir"},
      {"api_keys", "api_key"},
      {"apiurl", "api_url"},
      {"key", "api_key"},
      {"quarantaine_dir", "quarantine_dir"},
      {"_comment", ""},
      {"x", ""},
      {"a", ""},  // a letter is in every key, and no hint
      {"ur", ""},
      {"", ""},
      {"timeout", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestKey(c.key), c.want) << c.key;
}

// The two features meet in the common mistake of a misspelled key: "api_urll" fills nothing, so
// the address stays empty and normalisation fails, and the list names the likely cause.
TEST(LoadConfig, ReportsUnknownKeysAlsoWithAnError) {
  TempDir tmp;
  auto bad = LoadConfig(tmp.Write("bad.json", R"({"api_key":"k","api_urll":"https://h",
      "json_dir":"/j","pdf_dirs":"/p"})"));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "api_url is invalid: scheme must be http or https");
  // The list is filled while decoding, before normalisation runs, so the later error cannot lose
  // it.
  EXPECT_EQ(bad.unknownKeys,
            (std::vector<UnknownKey>{{"api_urll", "api_url"}, {"pdf_dirs", "pdf_dir"}}));
  // "JSON_DIR" matches without regard to letter case and so counts as known.
  auto good = LoadConfig(tmp.Write("good.json", R"({"api_key":"k","api_url":"https://h",
      "JSON_DIR":"/j"})"));
  EXPECT_FALSE(good.error);
  EXPECT_TRUE(good.unknownKeys.empty());
}

// Pins the file byte for byte: two blanks of indent, the order of the settings, empty ones written
// as "", and no newline after the brace.
TEST(EncodeConfigFile, SevenLineLayout) {
  Config cfg{"k\"<&>\n", "https://192.168.1.20:8443", "", "/home/pi/jsons", ""};
  EXPECT_EQ(EncodeConfigFile(cfg),
            "{\n"
            "  \"api_key\": \"k\\\"\\u003c\\u0026\\u003e\\n\",\n"
            "  \"api_url\": \"https://192.168.1.20:8443\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/home/pi/jsons\",\n"
            "  \"quarantine_dir\": \"\"\n"
            "}");
  // Reading the text back must give an equal record, so the escapes lose nothing.
  Config back;
  ASSERT_TRUE(DecodeConfig(EncodeConfigFile(cfg), back).ok());
  EXPECT_EQ(back, cfg);
}

// googletest builds a new fixture object for each test, so directories made by one test are not
// seen by the next.
class ValidateConfigTest : public ::testing::Test {
 protected:
  // Only forms the path and creates nothing; whether the directory then exists is up to the
  // validation.
  std::string Dir(const std::string& name) { return tmp_.Join(name); }
  // One string serves for both outcomes. It is unambiguous because an error always begins with
  // "invalid configuration: ".
  std::string Validate(const Config& cfg) {
    auto s = ValidateConfig(cfg);
    return s.ok() ? "" : s.error().Message();
  }
  TempDir tmp_;
};

// Problems come in a fixed order: key, address, blank json_dir, equal directories, then each
// directory's own. Directories are compared after cleaning, so "in/" equals "in" and "p/./" equals
// "p". A blank json_dir cleans to ".", which is why quarantine_dir "." is called a duplicate in
// the row without a json_dir and not in the one with "j2".
TEST_F(ValidateConfigTest, ProblemsInOrder) {
  const std::string url = "https://h";
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{"k", url, "", Dir("j"), ""}, ""},
      {{"", url, "", "", ""},
       "invalid configuration: api_key must not be empty; json_dir must not be empty"},
      {{" ", " ", "", Dir("j"), ""},
       "invalid configuration: api_key must not be empty; api_url must not be empty"},
      {{"\xc2\xa0", "\xe3\x80\x80", "", Dir("j"), ""},
       "invalid configuration: api_key must not be empty; api_url must not be empty"},
      {{"k", "ftp://h", "", Dir("j"), ""},
       "invalid configuration: api_url is invalid: scheme must be http or https"},
      // A key that cannot travel as one bearer token: one problem, in the
      // key's place, whatever else is wrong.
      {{"key with space", "https://:1", "", "", ""},
       "invalid configuration: api_key must not contain white space or control characters; "
       "api_url is invalid: host name is missing; json_dir must not be empty"},
      {{" k", "https://h:0", "", Dir("j"), ""},
       "invalid configuration: api_key must not contain white space or control characters; "
       "api_url is invalid: port must be between 1 and 65535"},
      {{"k", url, Dir("in") + "/", Dir("in"), ""},
       "invalid configuration: pdf_dir and json_dir must be different directories"},
      {{"k", url, "", "", "."},
       "invalid configuration: json_dir must not be empty; quarantine_dir must not be the same as "
       "pdf_dir or json_dir; quarantine_dir must be an absolute path"},
      {{"k", url, "", Dir("j2"), "."},
       "invalid configuration: quarantine_dir must be an absolute path"},
      {{"k", url, Dir("p") + "/./", Dir("j3"), Dir("p")},
       "invalid configuration: quarantine_dir must not be the same as pdf_dir or json_dir"},
      // A NUL ends the path for the system: the directory probed would not
      // be the one configured.
      {{"k", url, "", Dir("j4") + std::string("\0x", 2), ""},
       "invalid configuration: json_dir is not writable: directory could not be created/found: "
       "mkdir " +
           Dir("j4") + std::string("\0x", 2) + ": invalid argument"},
  };
  std::filesystem::current_path(tmp_.path());  // "." must be writable
  for (const auto& c : cases) EXPECT_EQ(Validate(c.cfg), c.want) << c.cfg.json_dir;
}

// The service runs in another working directory than a shell: a relative
// directory is refused, and neither made nor probed.
TEST_F(ValidateConfigTest, DirectoriesMustBeAbsolutePaths) {
  // Only the first character decides: "~/pdf" is relative because nothing expands the tilde, and a
  // leading blank makes an absolute path relative. A directory of white space alone counts as not
  // set and gives no problem, unlike json_dir, which is required.
  struct Case {
    std::string pdf, json, quarantine;
    std::string want;
  } cases[] = {
      {"", "home/pi/jsons", "", "invalid configuration: json_dir must be an absolute path"},
      {"pdfs", Dir("j1"), "", "invalid configuration: pdf_dir must be an absolute path"},
      {"", Dir("j2"), "./quarantine",
       "invalid configuration: quarantine_dir must be an absolute path"},
      {"../p", "j", "q",
       "invalid configuration: pdf_dir must be an absolute path; json_dir must be an absolute "
       "path; quarantine_dir must be an absolute path"},
      // Stored as entered: a blank before the slash makes another path.
      {"", " " + Dir("j3"), "", "invalid configuration: json_dir must be an absolute path"},
      {"~/pdf", Dir("j4"), "", "invalid configuration: pdf_dir must be an absolute path"},
      {" ", Dir("j5"), "\t", ""},  // blank: not set
      {Dir("p6") + "/", Dir("j6") + "//", Dir("q6") + "/.", ""},
  };
  // Relative paths would now resolve below the temporary directory, which is where the loop at the
  // end looks for them.
  std::filesystem::current_path(tmp_.path());
  for (const auto& c : cases) {
    EXPECT_EQ(Validate({"k", "https://h", c.pdf, c.json, c.quarantine}), c.want) << c.json;
  }
  // First components of the relative paths above: had "home/pi/jsons" been created, "home" would
  // exist.
  for (const char* relative : {"home", "pdfs", "quarantine", "j", "q", "~"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp_.Join(relative))) << relative << " was made";
  }
}

// The key is examined rune by rune, not byte by byte. The euro sign contains the byte 0x82, which
// taken alone would fall among the C1 controls (0x7F to 0x9F), yet it must pass.
TEST_F(ValidateConfigTest, KeyWithWhiteSpaceOrControlCharactersIsRefused) {
  const std::string bad =
      "invalid configuration: api_key must not contain white space or control characters";
  // The key with a NUL is built with an explicit length, as a plain literal would end at the NUL
  // and test only "a". The last row is blank throughout, so the check for an empty key answers
  // first and the white space is not reported as well.
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"k-1_x.Y~+/=", ""},
      {"caf\xc3\xa9-\xe2\x82\xac", ""},  // printable non-ASCII is fine
      {"\xff\xfe", ""},                  // bytes that are no UTF-8 are no white space
      {"a b", bad},
      {"ab ", bad},
      {"\tab", bad},
      {"a\nb", bad},
      {"a\rb", bad},
      {"a\vb", bad},
      {"a\fb", bad},
      {std::string("a\0b", 3), bad},
      {"a\x1bz", bad},
      {"a\x7f", bad},
      {"a\xc2\x85", bad},       // NEXT LINE
      {"a\xc2\x9b", bad},       // a C1 control
      {"a\xc2\xa0z", bad},      // NO-BREAK SPACE
      {"a\xe1\x9a\x80z", bad},  // OGHAM SPACE MARK
      {"a\xe2\x80\x83z", bad},  // EM SPACE
      {"a\xe2\x80\xa8z", bad},  // LINE SEPARATOR
      {"a\xe2\x80\xafz", bad},  // NARROW NO-BREAK SPACE
      {"a\xe3\x80\x80z", bad},  // IDEOGRAPHIC SPACE
      {" \t\xe3\x80\x80", "invalid configuration: api_key must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Validate({c.key, "https://h", "", Dir("j"), ""}), c.want) << c.key;
  }
}

TEST_F(ValidateConfigTest, CreatesMissingDirectoriesAndLeavesNoProbe) {
  // Two missing parents above the last component, so the whole chain has to be made.
  std::string json = Dir("a/b/jsons");
  std::string quarantine = Dir("q");
  EXPECT_EQ(Validate({"k", "http://h", "", json, quarantine}), "");
  struct stat st {};
  ASSERT_EQ(stat(json.c_str(), &st), 0);
  // umask(022) returns the mask in force until then, the one the directory was created under, and
  // leaves 022 set for the process. With a previous mask of 022 the expected mode is 0755, with
  // 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umask(022) & 0777);
  for (const auto& d : {json, quarantine}) {
    // The iterator also lists names that start with a dot, as the probe's name does.
    for (auto& e : std::filesystem::directory_iterator(d)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

// A regular file stands where a directory is needed, which fails even for root. The empty key
// comes first in the message and does not stop the three directories from being tried.
TEST_F(ValidateConfigTest, UnusableDirectoriesAreReportedAndAllProbesRun) {
  std::string file = tmp_.Write("file", "x");
  std::string got = Validate({"", "http://h", file + "/pdf", file + "/json", file});
  EXPECT_EQ(got,
            "invalid configuration: api_key must not be empty; pdf_dir is not writable: "
            "directory could not be created/found: mkdir " +
                file +
                ": not a directory; "
                "json_dir is not writable: directory could not be created/found: mkdir " +
                file +
                ": not a directory; quarantine_dir is not writable: directory could not be "
                "created/found: mkdir " +
                file + ": not a directory");
}

// A user who may write a parent swapped it for a link to a root-only
// directory: nothing is made or probed there, the link is named.
TEST_F(ValidateConfigTest, NothingIsMadeOrProbedBehindASwappedParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
  const std::string secret = Dir("secret");
  const std::string pub = Dir("pub");
  std::filesystem::create_directories(secret);
  std::filesystem::create_directories(pub);
  // Gives `pub` to another user, who could then replace anything in it.
  ASSERT_EQ(::chown(pub.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (pub + "/in").c_str()), 0);
  // lchown changes the link itself; chown would follow it and give `secret` away instead.
  ASSERT_EQ(::lchown((pub + "/in").c_str(), 65534, 65534), 0);
  // This link belongs to root, so its owner alone would not rule it out; it is refused for the
  // directory it lies in. The two links thus cover the two separate reasons in the expected
  // message.
  ASSERT_EQ(::symlink(secret.c_str(), (pub + "/failed").c_str()), 0);  // root's, in pub
  EXPECT_EQ(Validate({"k", "http://h", "", pub + "/in/json", pub + "/failed"}),
            "invalid configuration: json_dir is not writable: directory could not be "
            "created/found: " +
                pub +
                "/in: symbolic link owned by uid 65534 refused; quarantine_dir is not "
                "writable: directory could not be created/found: " +
                pub + "/failed: symbolic link in a directory writable by others refused");
  // A followed "in" link would have left a "json" directory here. For "failed" the message above
  // is the proof, since a successful probe removes its own file.
  EXPECT_TRUE(std::filesystem::is_empty(secret));
}

TEST_F(ValidateConfigTest, ProbeThatCannotBeCreatedGivesTheSystemsError) {
  // sysfs refuses new files even to root.
  if (!std::filesystem::is_directory("/sys/kernel")) GTEST_SKIP() << "no /sys";
  // The directory exists, so the failure comes from creating the probe and the message starts with
  // "open". A pattern is needed because the probe's number is random and the system's reason can
  // vary; MatchesRegex must match the whole message.
  EXPECT_THAT(Validate({"k", "http://h", "", "/sys/kernel", ""}),
              ::testing::MatchesRegex("invalid configuration: json_dir is not writable: open "
                                      "/sys/kernel/\\.tavo-connect-write-test-[0-9]+: [a-z -]+"));
}

}  // namespace
}  // namespace tavo::config
