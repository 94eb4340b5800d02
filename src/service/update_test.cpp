#include "service/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/http_server.h"
#include "support/stub_tools.h"
#include "support/temp_dir.h"

namespace tavo::service {
namespace {

using testing::Captured;
using testing::CaptureStdStreams;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedPath;
using testing::Sha256Hex;
using testing::Slurp;
using testing::StubTools;
using testing::TempDir;

constexpr const char* kBase =
    "https://registry.test/api/packages/norvel-admin/generic/norvel-tavo-connect";
constexpr const char* kOld = "old executable\n";
const std::string kNew = "new executable \x7f" + std::string(100000, 'n');

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// An installed executable in a temporary directory, stub tools first on PATH.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : stubs_(tmp_.Join("state")), path_(tmp_.Join("bin")) {
    stubs_.InstallInto(tmp_.Join("bin"));
    std::filesystem::create_directories(tmp_.Join("local"));
    settings_.executablePath = tmp_.Join("local/tavo-connect");
    settings_.registryBase = kBase;
    tmp_.Write("local/tavo-connect", kOld);
    chmod(settings_.executablePath.c_str(), 0700);
  }

  std::string update(const std::string& version = "") {
    std::ostringstream out;
    shared_ = CaptureStdStreams([&] { RunUpdate(version, settings_, out); });
    return out.str();
  }

  void serveRelease(const std::string& bytes, const std::string& checksumText) {
    stubs_.Serve("tavo-connect-arm64", bytes);
    stubs_.Serve("tavo-connect-arm64.sha256", checksumText);
  }

  // The only file left in the executable's directory is the executable.
  void expectNoTemporaryFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("local"))) {
      names.push_back(e.path().filename());
    }
    EXPECT_THAT(names, ElementsAre("tavo-connect"));
  }

  TempDir tmp_;
  StubTools stubs_;
  ScopedPath path_;
  Settings settings_;
  Captured shared_;
};

TEST(UpdateUrlTest, VersionGoesInUnchanged) {
  EXPECT_EQ(UpdateUrl(kBase, "v1.2.3"), std::string(kBase) + "/v1.2.3/tavo-connect-arm64");
  EXPECT_EQ(UpdateUrl(kBase, "a b/../c"), std::string(kBase) + "/a b/../c/tavo-connect-arm64");
  EXPECT_EQ(Settings{}.registryBase.rfind("https://", 0), 0u);
  EXPECT_THAT(Settings{}.registryBase,
              HasSubstr("/api/packages/norvel-admin/generic/norvel-tavo-connect"));
}

TEST_F(UpdateTest, VerifiedReleaseReplacesTheExecutableAndRestarts) {
  serveRelease(kNew, Sha256Hex(kNew) + "  tavo-connect-arm64\n");
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Service restarted successfully.\n");
  const std::string tmp = settings_.executablePath + ".tmp";
  const std::string url = std::string(kBase) + "/latest/tavo-connect-arm64";
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre("curl --fail --show-error -L --proto-redir =https -o " + tmp + " " + url,
                          "curl --fail --show-error -L --proto-redir =https -o " + tmp +
                              ".sha256 " + url + ".sha256",
                          "systemctl restart tavo-connect.service"));
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0755u);
  expectNoTemporaryFiles();
  // curl shares only standard error; systemctl is quiet.
  EXPECT_THAT(shared_.out, IsEmpty());
  EXPECT_THAT(shared_.err, HasSubstr("curl stderr: "));
  EXPECT_THAT(shared_.err, Not(HasSubstr("systemctl")));
}

TEST_F(UpdateTest, VersionAndChecksumForms) {
  struct Case {
    std::string version;
    std::string shown;
    std::string checksum;
  };
  const std::string sum = Sha256Hex(kNew);
  const Case cases[] = {
      {"v1.2.3", "v1.2.3", sum},                      // digest alone, no newline
      {"", "latest", "\n\t " + upper(sum) + "\r\n"},  // upper case, leading blanks
      {"latest", "latest", sum + " *tavo-connect-arm64\nsecond line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    stubs.Serve("tavo-connect-arm64", kNew);
    stubs.Serve("tavo-connect-arm64.sha256", c.checksum);
    tmp_.Write("local/tavo-connect", kOld);
    std::string out = update(c.version);
    EXPECT_THAT(out, HasSubstr("Downloading version " + c.shown + " for architecture arm64...\n"));
    EXPECT_THAT(out, HasSubstr("Update successful."));
    EXPECT_THAT(stubs.Calls().front(), HasSubstr("/" + c.shown + "/tavo-connect-arm64"));
    EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  }
}

TEST_F(UpdateTest, FailuresLeaveTheInstalledExecutableUntouched) {
  const std::string tmp = settings_.executablePath + ".tmp";
  const std::string shaUrl = std::string(kBase) + "/latest/tavo-connect-arm64.sha256";
  const std::string good = Sha256Hex(kNew);
  const std::string bad = Sha256Hex(kNew + "x");
  struct Case {
    std::string name;
    std::function<void(const StubTools&)> arrange;
    std::string failure;
    size_t curlCalls;
  };
  const Case cases[] = {
      {"unknown version", [](const StubTools&) {}, "Download failed: exit status 22", 1},
      {"broken transfer", [&](const StubTools& s) { s.Serve("tavo-connect-arm64", "partial", 18); },
       "Download failed: exit status 18", 1},
      {"downloader killed",
       [&](const StubTools& s) {
         s.Serve("tavo-connect-arm64", kNew);
         s.KillCurl("tavo-connect-arm64", "TERM");
       },
       "Download failed: signal: terminated", 1},
      {"no checksum", [&](const StubTools& s) { s.Serve("tavo-connect-arm64", kNew); },
       "Checksum verification failed: could not download " + shaUrl + ": exit status 22", 2},
      {"mismatch",
       [&](const StubTools& s) {
         s.Serve("tavo-connect-arm64", kNew);
         s.Serve("tavo-connect-arm64.sha256", bad + "  tavo-connect-arm64\n");
       },
       "Checksum verification failed: SHA-256 of the download is " + good + ", expected " + bad, 2},
      {"checksum of a truncated download",
       [&](const StubTools& s) {
         s.Serve("tavo-connect-arm64", kNew.substr(0, 5000));
         s.Serve("tavo-connect-arm64.sha256", good);
       },
       "Checksum verification failed: SHA-256 of the download is " +
           Sha256Hex(kNew.substr(0, 5000)) + ", expected " + good,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    c.arrange(stubs);
    EXPECT_EQ(update(),
              "Downloading version latest for architecture arm64...\n" + c.failure + "\n");
    EXPECT_EQ(stubs.Calls().size(), c.curlCalls);  // no restart either
    EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0700u);
    expectNoTemporaryFiles();
  }
}

TEST_F(UpdateTest, UnreadableChecksumFiles) {
  const std::string shaPath = settings_.executablePath + ".tmp.sha256";
  const std::string noDigest = "no SHA-256 digest at the start of " + shaPath;
  const std::string sum = Sha256Hex(kNew);
  const std::pair<std::string, std::string> cases[] = {
      {"", noDigest},
      {"\n\n", noDigest},
      {sum.substr(1), noDigest},               // 63 digits
      {sum + "0", noDigest},                   // 65 digits
      {"g" + sum.substr(1), noDigest},         // not hexadecimal
      {"<html>404</html>\n" + sum, noDigest},  // an error page
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    serveRelease(kNew, text);
    EXPECT_EQ(update(),
              "Downloading version latest for architecture arm64...\n"
              "Checksum verification failed: " +
                  reason + "\n");
    EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    expectNoTemporaryFiles();
  }
}

TEST_F(UpdateTest, LeftoverTemporaryFilesAreOverwritten) {
  tmp_.Write("local/tavo-connect.tmp", std::string(200000, 'L'));
  tmp_.Write("local/tavo-connect.tmp.sha256", std::string(64, 'a'));
  serveRelease(kNew, Sha256Hex(kNew));
  EXPECT_THAT(update(), HasSubstr("Service restarted successfully.\n"));
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  expectNoTemporaryFiles();
}

// A symlink left at either temporary path is removed, never written through.
TEST_F(UpdateTest, LeftoverSymlinksAreRemovedNotFollowed) {
  const std::string target = tmp_.Write("elsewhere", "precious\n");
  for (const char* leftover : {"tavo-connect.tmp", "tavo-connect.tmp.sha256"}) {
    SCOPED_TRACE(leftover);
    tmp_.Write("local/tavo-connect", kOld);
    std::filesystem::create_symlink(target, tmp_.Join(std::string("local/") + leftover));
    serveRelease(kNew, Sha256Hex(kNew));
    EXPECT_THAT(update(), HasSubstr("Service restarted successfully.\n"));
    EXPECT_EQ(Slurp(settings_.executablePath), kNew);
    EXPECT_EQ(Slurp(target), "precious\n");
    expectNoTemporaryFiles();
  }
}

// Something at the temporary path that cannot be removed stops the update
// before curl runs.
TEST_F(UpdateTest, LeftoverThatCannotBeRemoved) {
  const std::string tmp = settings_.executablePath + ".tmp";
  std::filesystem::create_directories(tmp + "/inside");
  serveRelease(kNew, Sha256Hex(kNew));
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Download failed: remove " +
                tmp + ": is a directory\n");
  EXPECT_THAT(stubs_.Calls(), IsEmpty());
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
}

// The real curl against a local HTTPS registry (trusted through
// CURL_CA_BUNDLE): redirects are followed to https only.
class RealCurlUpdateTest : public UpdateTest {
 protected:
  RealCurlUpdateTest()
      : ca_(tmp_.Write("ca.pem", registry_.CertificatePem() + mirror_.CertificatePem())) {
    std::filesystem::remove(tmp_.Join("bin/curl"));  // the stub
    setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
    settings_.registryBase =
        registry_.Url() + "/api/packages/norvel-admin/generic/norvel-tavo-connect";
  }
  ~RealCurlUpdateTest() override { unsetenv("CURL_CA_BUNDLE"); }

  // The registry answers every request with a redirect to `target` + path.
  void redirectTo(const std::string& target) {
    registry_.SetHandler([target](const testing::RecordedRequest& req) {
      return testing::Reply::Redirect(302, target + req.path);
    });
  }

  testing::TestHttpServer registry_{true};
  testing::TestHttpServer mirror_{true};
  testing::TestHttpServer plain_{false};
  std::string ca_;
};

testing::Reply releaseFiles(const testing::RecordedRequest& req, const std::string& binary) {
  if (req.path.ends_with("/tavo-connect-arm64")) return testing::Reply::With(200, binary);
  if (req.path.ends_with("/tavo-connect-arm64.sha256")) {
    return testing::Reply::With(200, Sha256Hex(binary) + "  tavo-connect-arm64\n");
  }
  return testing::Reply::With(404);
}

TEST_F(RealCurlUpdateTest, RedirectToHttpsIsFollowed) {
  mirror_.SetHandler([](const testing::RecordedRequest& req) { return releaseFiles(req, kNew); });
  redirectTo(mirror_.Url());
  EXPECT_EQ(update("v1.2.3"),
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Service restarted successfully.\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  EXPECT_EQ(mirror_.Requests().size(), 2u);
}

TEST_F(RealCurlUpdateTest, RedirectToPlainHttpIsRefused) {
  plain_.SetHandler([](const testing::RecordedRequest& req) { return releaseFiles(req, kNew); });
  redirectTo(plain_.Url());
  std::string out = update("v1.2.3");
  EXPECT_EQ(out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Download failed: exit status 1\n");
  EXPECT_THAT(shared_.err, HasSubstr("http"));  // curl's own reason
  EXPECT_THAT(plain_.Requests(), IsEmpty());
  EXPECT_EQ(registry_.Requests().size(), 1u);
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
  EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0700u);
  expectNoTemporaryFiles();
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

TEST_F(UpdateTest, FailedRestartKeepsTheNewExecutable) {
  serveRelease(kNew, Sha256Hex(kNew));
  stubs_.FailWith("systemctl", "restart", 5);
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Warning: service restart failed: exit status 5\n"
            "Please restart manually with 'sudo tavo-connect restart'.\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  EXPECT_THAT(shared_.out + shared_.err, Not(HasSubstr("systemctl")));
}

TEST_F(UpdateTest, FailedRenameRemovesTheDownload) {
  std::filesystem::remove(settings_.executablePath);
  std::filesystem::create_directories(settings_.executablePath + "/occupied");
  serveRelease(kNew, Sha256Hex(kNew));
  const std::string tmp = settings_.executablePath + ".tmp";
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Failed to replace binary: rename " +
                tmp + " " + settings_.executablePath + ": is a directory\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(std::filesystem::exists(tmp + ".sha256"));
}

TEST_F(UpdateTest, WithoutCurl) {
  ScopedPath only(tmp_.Join("empty"), true);
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Download failed: exec: \"curl\": executable file not found in $PATH\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
}

}  // namespace
}  // namespace tavo::service
