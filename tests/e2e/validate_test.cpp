// `tavo-connect validate` refuses what the daemon could never send: an
// address without a host name or with a port outside 1..65535, and a key
// holding white space or control characters. Each refusal is one line on
// standard output and exit status 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "json/json.h"
#include "support/sandbox.h"

namespace tavo::testing {
namespace {

// Each row rewrites the one configuration file and runs the command afresh, so rows share the
// sandbox but no configuration. The rows come in pairs around a limit: port 65535 passes where
// 65536 fails.
TEST(ValidateE2E, AddressesAndKeysTheDaemonCouldNeverSendAreRefused) {
  Sandbox box;
  const std::string jsonDir = box.Work("in/json");
  // Output is compared whole, so this also proves that the refusal names the rule without echoing
  // the key or its escape characters.
  const std::string badKey =
      "Configuration is invalid: invalid configuration: api_key must not contain white space or "
      "control characters\n";
  // A bad address fails with the "Failed to load" text, a bad key with "Configuration is invalid".
  // A key made only of blanks, ideographic ones included, must count as empty and not also as
  // holding white space.
  struct Case {
    const char* name;
    std::string key, url;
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
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command reads it. Encoding matters because a raw tab or line feed is not allowed inside a
    // JSON string.
    std::ofstream(box.EtcFile("norvel-tavo-connect.json"), std::ios::trunc)
        << "{\"api_key\": " << json::EncodeString(c.key)
        << ", \"api_url\": " << json::EncodeString(c.url)
        << ", \"json_dir\": " << json::EncodeString(jsonDir) << "}";
    RunResult r = box.Run({"validate"});
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.err, "");
  }
}

// Every problem is reported at once, the key's in its own place: first.
TEST(ValidateE2E, KeyProblemComesFirstAmongTheOthers) {
  Sandbox box;
  // A regular file stands where json_dir needs a parent directory, so mkdir fails with "not a
  // directory" whatever the user's rights.
  const std::string file = box.Work("file");
  std::ofstream(file) << "x";
  // The address is valid here, since a bad one would end the run while loading and hide both other
  // problems.
  std::ofstream(box.EtcFile("norvel-tavo-connect.json"))
      << "{\"api_key\": \"a b\", \"api_url\": \"https://h:1\", \"json_dir\": \"" << file
      << "/json\"}";
  RunResult r = box.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Configuration is invalid: invalid configuration: api_key must not contain white "
            "space or control characters; json_dir is not writable: directory could not be "
            "created/found: mkdir " +
                file + ": not a directory\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavo::testing
