// `tavo-connect validate` refuses what the daemon could never send: an
// address without a host name or with a port outside 1..65535, and a key
// holding white space or control characters. Each refusal is one line on
// standard output and exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.h"
#include "support/sandbox.h"

namespace tavo::testing {
namespace {

// Each case rewrites the one configuration file and runs the program afresh, so cases depend only
// on their own key and address. An address problem shows up while loading ("Failed to load
// configuration"), a key problem in the later check ("Configuration is invalid"), which is why the
// two groups expect different prefixes.
TEST(ValidateE2E, AddressesAndKeysTheDaemonCouldNeverSendAreRefused) {
  Sandbox box;
  const std::string jsonDir = box.Work("in/json");
  // Shared by seven cases, from the inner space to the ideographic space: the message neither
  // repeats the key nor says which character was wrong.
  const std::string badKey =
      "Configuration is invalid: invalid configuration: api_key must not contain white space or "
      "control characters\n";
  struct Case {
    const char* name;
    // Raw bytes as the program should see them after parsing; quoting for JSON happens where the
    // file is written.
    std::string key, url;
    // Compared with the whole of standard output, so wording, order and the final line feed all
    // count.
    std::string wantOut;
    int wantStatus;
  } cases[] = {
      {"usable", "k-1", "https://api.example.com:8443/x", "Configuration is valid.\n", 0},
      {"port only", "k", "https://:443",
       "Failed to load configuration: api_url is invalid: host name is missing\n", 1},
      {"empty IPv6 literal", "k", "http://[]:80",
       "Failed to load configuration: api_url is invalid: host name is missing\n", 1},
      {"port 0", "k", "https://api.example.com:0",
       "Failed to load configuration: api_url is invalid: port must be between 1 and 65535\n", 1},
      {"port 65536", "k", "https://api.example.com:65536",
       "Failed to load configuration: api_url is invalid: port must be between 1 and 65535\n", 1},
      {"port 65535", "k", "https://api.example.com:65535", "Configuration is valid.\n", 0},
      // Found by fuzzing: the HTTP client would refuse every request.
      {"escaped slash in the host", "k", "http://a%2Fb",
       "Failed to load configuration: api_url is invalid: the HTTP client cannot parse "
       "\"http://a%2Fb/api/incident/generic\": Bad hostname\n",
       1},
      {"two colons", "k", "http://a:b:80",
       "Failed to load configuration: api_url is invalid: the HTTP client cannot parse "
       "\"http://a:b:80/api/incident/generic\": Port number was not a decimal number between 0 "
       "and 65535\n",
       1},
      {"no-break space after the host", "k", "http://a\xc2\xa0/x",
       "Failed to load configuration: api_url is invalid: parse \"http://a\xc2\xa0/x\": invalid "
       "character U+00A0 in host name\n",
       1},
      {"inner space", "ab cd", "https://h", badKey, 1},
      {"trailing tab", "abcd\t", "https://h", badKey, 1},
      {"line feed", "ab\ncd", "https://h", badKey, 1},
      {"escape character", "ab\x1b[0m", "https://h", badKey, 1},
      {"delete", "ab\x7f", "https://h", badKey, 1},
      {"no-break space", "ab\xc2\xa0", "https://h", badKey, 1},
      {"ideographic space", "\xe3\x80\x80x", "https://h", badKey, 1},
      {"blank key keeps its one problem", " \xe3\x80\x80 ", "https://h",
       "Configuration is invalid: invalid configuration: api_key must not be empty\n", 1},
  };
  for (const auto& c : cases) {
    // The EXPECT checks below do not end the loop, so a failure needs the case's name to be told
    // from the others.
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts. Truncation keeps the tail of a longer earlier case out of a shorter one, and
    // the encoding is needed because JSON forbids raw tabs and line feeds inside strings.
    std::ofstream(box.EtcFile("norvel-tavo-connect.json"), std::ios::trunc)
        << "{\"api_key\": " << json::EncodeString(c.key)
        << ", \"api_url\": " << json::EncodeString(c.url)
        << ", \"json_dir\": " << json::EncodeString(jsonDir) << "}";
    RunResult r = box.Run({"validate"});
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.status, c.wantStatus);
    // Refusals are the command's result and go to standard output, so standard error stays empty
    // even with status 1.
    EXPECT_EQ(r.err, "");
  }
}

// Every problem is reported at once, the key's in its own place: first.
TEST(ValidateE2E, KeyProblemComesFirstAmongTheOthers) {
  Sandbox box;
  // A plain file stands where json_dir needs a parent directory, so mkdir fails with "not a
  // directory" whatever rights the test's user has.
  const std::string file = box.Work("file");
  std::ofstream(file) << "x";
  // Two problems at once, the key and json_dir, while the address is well formed: a bad address
  // would fail at loading and neither problem would be reported.
  std::ofstream(box.EtcFile("norvel-tavo-connect.json"))
      << "{\"api_key\": \"a b\", \"api_url\": \"https://h:1\", \"json_dir\": \"" << file
      << "/json\"}";
  RunResult r = box.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  // The prefix appears once and the problems are joined by "; ", so a change of their order or of
  // the separator fails here.
  EXPECT_EQ(r.out,
            "Configuration is invalid: invalid configuration: api_key must not contain white "
            "space or control characters; json_dir is not writable: directory could not be "
            "created/found: mkdir " +
                file + ": not a directory\n");
  EXPECT_EQ(r.err, "");
}

// The service runs in another working directory than a shell: a relative
// directory is named, and made nowhere. Misspelt keys are named with the
// key meant; they do not change the verdict.
TEST(ValidateE2E, RelativeDirectoriesAndMisspeltKeysAreNamed) {
  Sandbox box;
  // Usable directory for the two misspelling cases, so that it adds no problem of its own to their
  // output.
  const std::string jsonDir = box.Work("in/json");
  // Relative to the working directory the program inherits.
  const std::string relative = "tavo-validate-relative-" + std::to_string(::getpid()) + "/jsons";
  // The cases hold the whole file text because here the key names vary, not just the values.
  // Warnings come before the verdict, in the file's order. "_note" resembles no known key and gets
  // no suggestion, "JSON_DIR" draws no warning, and "api_urll" leaves the address unset, so
  // loading fails on its scheme.
  struct Case {
    const char* name;
    std::string file;
    std::string wantOut;
    int wantStatus;
  } cases[] = {
      {"relative json_dir",
       "{\"api_key\": \"k\", \"api_url\": \"https://h\", \"json_dir\": \"" + relative +
           "\", \"pdf_dir\": \"pdfs\"}",
       "Configuration is invalid: invalid configuration: pdf_dir must be an absolute path; "
       "json_dir must be an absolute path\n",
       1},
      {"misspelt keys",
       "{\"api_key\": \"k\", \"api_url\": \"https://h\", \"json_dir\": \"" + jsonDir +
           "\", \"pdf_dirs\": \"/srv/pdf\", \"quarantine\": \"/srv/q\", \"_note\": \"x\"}",
       "Warning: unknown configuration key \"pdf_dirs\" (did you mean \"pdf_dir\"?)\n"
       "Warning: unknown configuration key \"quarantine\" (did you mean \"quarantine_dir\"?)\n"
       "Warning: unknown configuration key \"_note\"\n"
       "Configuration is valid.\n",
       0},
      {"misspelt key and a load failure",
       "{\"api_key\": \"k\", \"api_urll\": \"https://h\", \"JSON_DIR\": \"" + jsonDir + "\"}",
       "Warning: unknown configuration key \"api_urll\" (did you mean \"api_url\"?)\n"
       "Failed to load configuration: api_url is invalid: scheme must be http or https\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(box.EtcFile("norvel-tavo-connect.json"), std::ios::trunc) << c.file;
    RunResult r = box.Run({"validate"});
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.err, "");
  }
  // Looks for the first component only: "tavo-validate-relative-123/jsons" is cut to
  // "tavo-validate-relative-123", which also catches a run that made the parent but not the
  // directory itself. The process ID keeps the name apart from that of a test running at the same
  // time.
  EXPECT_FALSE(std::filesystem::exists(relative.substr(0, relative.find('/'))));
  // This name is fixed, so the check presumes that the working directory held no "pdfs" before the
  // test.
  EXPECT_FALSE(std::filesystem::exists("pdfs"));
}

}  // namespace
}  // namespace tavo::testing
