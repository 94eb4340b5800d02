// The `config` dialogue of the real executable, in a sandbox whose /etc is
// an overlay, with the answers on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kFile = "norvel-tavo-connect.json";
constexpr const char* kBanner = "=== tavo-connect configuration ===\n";
constexpr const char* kHints =
    "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
    "Optional fields: enter - to clear the current value.\n\n";
constexpr const char* kUrl = "Norvel WebAPI URL";
constexpr const char* kKey = "API Key";
constexpr const char* kJson = "Path to JSON directory (e.g. /home/pi/jsons)";
constexpr const char* kPdf = "Path to PDF directory (optional, e.g. /home/pi/pdfs)";
constexpr const char* kQuarantine =
    "Path to quarantine directory (optional, e.g. /home/pi/quarantine)";
// The five prompts of a first run, each answered (no current values).
const std::string kFirstRunPrompts = std::string(kBanner) + kUrl + ": " + kKey + ": " + kJson +
                                     ": " + kPdf + ": " + kQuarantine + ": ";
constexpr const char* kSaved =
    "Configuration saved successfully at /etc/norvel-tavo-connect.json\n";

std::string layout(const std::string& key, const std::string& url, const std::string& pdf,
                   const std::string& json, const std::string& quarantine) {
  return "{\n  \"api_key\": \"" + key + "\",\n  \"api_url\": \"" + url + "\",\n  \"pdf_dir\": \"" +
         pdf + "\",\n  \"json_dir\": \"" + json + "\",\n  \"quarantine_dir\": \"" + quarantine +
         "\"\n}";
}

class ConfigE2E : public ::testing::Test {
 protected:
  std::string etcEntries() {
    std::string names;
    for (const auto& e : fs::directory_iterator(box_.EtcFile(""))) {
      names += e.path().filename().string() + ";";
    }
    return names;
  }

  Sandbox box_;
};

TEST_F(ConfigE2E, FirstRunWithPipedWindowsAnswers) {
  const std::string json = box_.Work("in/json"), quarantine = box_.Work("quarantine");
  RunResult r = box_.Run({"config"}, "  https://192.168.1.20:8443/api  \r\nkey-0123456789\r\n" +
                                         json + "\r\n\r\n" + quarantine + "\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts + kSaved);
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)),
            layout("key-0123456789", "https://192.168.1.20:8443", "", json, quarantine));
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kFile)), 0600u);
  EXPECT_EQ(etcEntries(), std::string(kFile) + ";");  // no temporary file left
  EXPECT_TRUE(fs::is_directory(json));
  EXPECT_TRUE(fs::is_directory(quarantine));
  EXPECT_EQ(testing::ModeOf(json), 0755u);
}

TEST_F(ConfigE2E, ClosedStdinRewritesTheStoredValues) {
  const std::string json = box_.Work("json"), pdf = box_.Work("pdf");
  std::ofstream(box_.EtcFile(kFile))
      << "{\"API_KEY\": \"stored-secret-key\", \"api_url\": \" HTTPS://Host.Example:8443/x \","
         " \"json_dir\": \"" +
             json + "\", \"pdf_dir\": \"" + pdf + "\"}";
  chmod(box_.EtcFile(kFile).c_str(), 0644);
  RunResult r = box_.Run({"config"}, "", std::chrono::seconds(60), /*closeStdin=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + kHints + kUrl + " [https://Host.Example:8443]: \n" +
                       kKey + " [****ey]: \n" + kJson + " [" + json + "]: \n" + kPdf + " [" + pdf +
                       "] (- to clear): \n" + kQuarantine + ": \n" + kSaved);
  EXPECT_THAT(r.out, Not(HasSubstr("stored-secret-key")));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)),
            layout("stored-secret-key", "https://Host.Example:8443", pdf, json, ""));
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kFile)), 0600u);  // narrowed from 0644
}

TEST_F(ConfigE2E, ClearingAndInvalidAnswers) {
  const std::string json = box_.Work("json"), pdf = box_.Work("pdf");
  const std::string stored = layout("k", "http://h", pdf, json, pdf + "/q");
  std::ofstream(box_.EtcFile(kFile)) << stored;

  // Enter keeps, " - " clears an optional field, the last answer has no newline.
  RunResult r = box_.Run({"config"}, "\n\n\n - \n-");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(std::string(kPdf) + " [" + pdf + "] (- to clear): "));
  EXPECT_THAT(r.out, HasSubstr(kSaved));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)), layout("k", "http://h", "", json, ""));

  // "-" at the address prompt is an address, and an invalid one.
  const std::string before = Slurp(box_.EtcFile(kFile));
  r = box_.Run({"config"}, "-\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         ": Configuration is invalid: api_url is invalid: scheme must be http or "
                         "https\n"));
  EXPECT_EQ(Slurp(box_.EtcFile(kFile)), before);
}

TEST_F(ConfigE2E, EnterEverywhereOnFirstRunWritesNothing) {
  RunResult r = box_.Run({"config"}, "\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts +
                       "Configuration is invalid: api_url is invalid: scheme must be http or "
                       "https\n");
  EXPECT_FALSE(fs::exists(box_.EtcFile(kFile)));
}

TEST_F(ConfigE2E, SaveFailureKeepsWhatIsThereAndExitsZero) {
  // A directory where the file should be: it cannot be replaced.
  fs::create_directory(box_.EtcFile(kFile));
  const std::string json = box_.Work("json");
  RunResult r = box_.Run({"config"}, "http://h\nkey\n" + json + "\n\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFirstRunPrompts +
                       "Failed to save config (did you run with sudo?): rename "
                       "/etc/norvel-tavo-connect.json: is a directory\n");
  EXPECT_TRUE(fs::is_directory(box_.EtcFile(kFile)));
  EXPECT_EQ(etcEntries(), std::string(kFile) + ";");  // no temporary file left
  EXPECT_TRUE(fs::is_directory(json));                // made by validation before the save
}

}  // namespace
}  // namespace tavo::testing
