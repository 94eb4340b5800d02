/*
 * Drives whole updates against an executable in a temporary directory and judges them by the
 * printed report, the tools called, the installed bytes and mode, and the files left behind. Tests
 * on the `UpdateTest` fixture arrange what a stub curl serves, call `update()` and then inspect
 * the results; those on `RealCurlUpdateTest` delete the curl stub and send the real one to local
 * servers. Loops that count or index tool calls create a new `StubTools` over the same `bin`
 * directory for each case, so that the log starts empty. Where an earlier case may have installed
 * a release, the old executable is written back first.
 */
#include "service/update.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "service/release_check.h"
#include "support/http_server.h"
#include "support/releases.h"
#include "support/streaming_server.h"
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

// The `.test` domain is reserved for testing, so no real registry can answer under this address.
constexpr const char* kBase =
    "https://registry.test/api/packages/norvel-admin/generic/norvel-tavo-connect";
// Plain text is enough here: an update only renames over the installed executable and never runs
// it. It differs from `kNew`, so the contents alone tell whether a replacement took place.
constexpr const char* kOld = "old executable\n";
// A real executable of this machine whose `version` names v1.2.3.
const std::string kNew = testing::ReleaseOf("v1.2.3");

// Builds the exact command line expected in the stub's log. The whole string is compared, so a
// changed, added or reordered argument in `download` must be repeated here.
std::string curlCall(const std::string& dest, const std::string& url) {
  // 67108864 is 64 * 1024 * 1024 written out, so this check does not follow `kMaxDownloadBytes` if
  // that is changed.
  return "curl -q --globoff --fail --show-error -L --proto-redir =https --max-filesize 67108864 "
         "--max-time 600 -o " +
         dest + " " + url;
}

// The lambda takes an `unsigned char` because `std::toupper` is undefined for negative values,
// which a plain `char` may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// An installed executable in a temporary directory, stub tools first on PATH.
class UpdateTest : public ::testing::Test {
 protected:
  // The downloaded release runs on this machine: under qemu-user the program
  // could not start it.
  void SetUp() override {
    // A skip in `SetUp` keeps the test body from running, also in the derived curl fixture. The
    // constructor has already run by then.
    if (std::getenv("TAVO_EMULATOR") != nullptr) GTEST_SKIP() << "releases run natively only";
  }

  // `stubs_` and `path_` are built from paths inside `tmp_`, which works because `tmp_` is
  // declared before them.
  UpdateTest() : stubs_(tmp_.Join("state")), path_(tmp_.Join("bin")) {
    stubs_.InstallInto(tmp_.Join("bin"));
    // The executable gets a directory apart from the stub tools, so that `expectNoTemporaryFiles`
    // can demand exactly one entry there.
    std::filesystem::create_directories(tmp_.Join("local"));
    settings_.executablePath = tmp_.Join("local/tavo-connect");
    settings_.registryBase = kBase;
    tmp_.Write("local/tavo-connect", kOld);
    // 0700 differs from the 0755 that an installation sets, so an unchanged mode is further
    // evidence that nothing was replaced.
    chmod(settings_.executablePath.c_str(), 0700);
  }

  // Returns the report that `RunUpdate` writes to its stream. What the process and its tools write
  // to the real standard streams goes to `shared_` instead, which each call overwrites. The
  // default "" takes the path that becomes "latest".
  std::string update(const std::string& version = "") {
    std::ostringstream out;
    shared_ = CaptureStdStreams([&] { RunUpdate(version, settings_, out); });
    return out.str();
  }

  // The names carry no version, so the same files answer for "latest" and for a named release. The
  // checksum text is served as given, which lets a test supply a malformed one. No signature is
  // served, so with a key set the update would stop there.
  void serveRelease(const std::string& bytes, const std::string& checksumText) {
    stubs_.Serve("tavo-connect-arm64", bytes);
    stubs_.Serve("tavo-connect-arm64.sha256", checksumText);
  }

  // The only file left in the executable's directory is the executable.
  void expectNoTemporaryFiles() {
    // Entries of any kind are collected, so a leftover symlink or directory fails the check as
    // well. A missing executable fails it too, because the list must hold exactly the one name.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("local"))) {
      names.push_back(e.path().filename());
    }
    EXPECT_THAT(names, ElementsAre("tavo-connect"));
  }

  // Must stay the first member: it is constructed before and destroyed after `stubs_` and `path_`,
  // which refer to directories in it.
  TempDir tmp_;
  StubTools stubs_;
  ScopedPath path_;
  Settings settings_;
  // Holds the output of the latest `update()` on the process's own streams; it is used to check
  // which tools share them.
  Captured shared_;
};

// `UpdateUrl` neither escapes nor validates. "a b/../c" comes through as it is, so the protection
// lies in `RunUpdate` calling `ValidVersion` before it builds the address.
TEST(UpdateUrlTest, VersionGoesInUnchanged) {
  EXPECT_EQ(UpdateUrl(kBase, "v1.2.3"), std::string(kBase) + "/v1.2.3/tavo-connect-arm64");
  EXPECT_EQ(UpdateUrl(kBase, "a b/../c"), std::string(kBase) + "/a b/../c/tavo-connect-arm64");
  // `rfind` with position 0 can only match at the very start, so this is a "begins with" test. It
  // matters because `--proto-redir` limits redirects and not the first address, which comes from
  // this setting.
  EXPECT_EQ(Settings{}.registryBase.rfind("https://", 0), 0u);
  EXPECT_THAT(Settings{}.registryBase,
              HasSubstr("/api/packages/norvel-admin/generic/norvel-tavo-connect"));
}

// The full successful path: release, checksum, trial run, rename, restart.
TEST_F(UpdateTest, VerifiedReleaseReplacesTheExecutableAndRestarts) {
  serveRelease(kNew, Sha256Hex(kNew) + "  tavo-connect-arm64\n");
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Service restarted successfully.\n");
  const std::string tmp = settings_.executablePath + ".tmp";
  const std::string url = std::string(kBase) + "/latest/tavo-connect-arm64";
  // The trial run leaves no entry because the release is started by its own path and not through a
  // stub. No ".sig" is fetched since these settings hold no key.
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre(curlCall(tmp, url), curlCall(tmp + ".sha256", url + ".sha256"),
                          "systemctl restart tavo-connect.service"));
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  // The trial run happens at mode 0700, so 0755 shows that `replaceExecutable` changed the mode
  // again before the rename.
  EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0755u);
  expectNoTemporaryFiles();
  // curl shares only standard error; systemctl is quiet.
  EXPECT_THAT(shared_.out, IsEmpty());
  // `kDownloader` lets curl inherit standard error, while `kQuiet` sends all three streams of
  // systemctl to the null device.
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
  // All three checksum texts yield the same digest: `digestOf` skips leading blanks, stops at the
  // next white space and lower-cases the word. The "\r", the file name and the second line are
  // therefore never looked at.
  const Case cases[] = {
      {"v1.2.3", "v1.2.3", sum},                      // digest alone, no newline
      {"", "latest", "\n\t " + upper(sum) + "\r\n"},  // upper case, leading blanks
      {"latest", "latest", sum + " *tavo-connect-arm64\nsecond line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A new state directory gives this case its own call log, so `Calls().front()` below is this
    // case's release download and not that of the first pass.
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    stubs.Serve("tavo-connect-arm64", kNew);
    stubs.Serve("tavo-connect-arm64.sha256", c.checksum);
    // The previous case installed `kNew`; without the old contents back in place the final
    // comparison would pass even if nothing were installed.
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
  // A well-formed digest of other bytes, so the case gets past `digestOf` and fails in the
  // comparison itself.
  const std::string bad = Sha256Hex(kNew + "x");
  struct Case {
    std::string name;
    std::function<void(const StubTools&)> arrange;
    std::string failure;
    // Shows how far the update got: 1 means that the release download was refused, 2 that the
    // checksum was requested too. A restart would add one more call.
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
         // Here the transfer itself reports success although only the first 5000 bytes arrive, so
         // the digest is what catches the loss.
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
    // No case here installs anything, so the old executable written by the fixture serves the
    // whole loop.
    EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0700u);
    expectNoTemporaryFiles();
  }
}

TEST_F(UpdateTest, UnreadableChecksumFiles) {
  const std::string shaPath = settings_.executablePath + ".tmp.sha256";
  const std::string noDigest = "no SHA-256 digest at the start of " + shaPath;
  const std::string sum = Sha256Hex(kNew);
  // The length is tested before the digits, so only the "g" case reaches the hexadecimal check. In
  // the last case the right digest stands on the second line, but the first word,
  // "<html>404</html>", has 16 characters and decides the result.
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
  // If curl's output went into the old file without truncating it, a release shorter than 200000
  // bytes would keep a tail of "L" and fail its checksum.
  tmp_.Write("local/tavo-connect.tmp", std::string(200000, 'L'));
  // 64 times "a" is a valid digest in form, so using this stale file would end in a mismatch and
  // not go unnoticed.
  tmp_.Write("local/tavo-connect.tmp.sha256", std::string(64, 'a'));
  serveRelease(kNew, Sha256Hex(kNew));
  EXPECT_THAT(update(), HasSubstr("Service restarted successfully.\n"));
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  expectNoTemporaryFiles();
}

// A symlink left at either temporary path is removed, never written through.
TEST_F(UpdateTest, LeftoverSymlinksAreRemovedNotFollowed) {
  // The target lies outside `local`, so it does not count as a leftover in
  // `expectNoTemporaryFiles`.
  const std::string target = tmp_.Write("elsewhere", "precious\n");
  for (const char* leftover : {"tavo-connect.tmp", "tavo-connect.tmp.sha256"}) {
    SCOPED_TRACE(leftover);
    tmp_.Write("local/tavo-connect", kOld);
    // Opening this path for writing would follow the link and overwrite `elsewhere`. `unlink`
    // removes the link itself and leaves its target alone, which the check of "precious" confirms.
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
  // `unlink` refuses a directory, so `download` returns before starting curl. The final `unlink`
  // in `RunUpdate` fails for the same reason and the directory stays, which is why this test does
  // not call `expectNoTemporaryFiles`.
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
  // The base fixture is complete at this point, so `tmp_` can be used. The initializer also reads
  // certificates from `registry_` and `mirror_`, so both must stay declared before `ca_`.
  RealCurlUpdateTest()
      : ca_(tmp_.Write("ca.pem", registry_.CertificatePem() + mirror_.CertificatePem())) {
    // With the stub gone, the search along PATH goes on to the system's curl. The systemctl stub
    // stays, so a restart is still only recorded.
    std::filesystem::remove(tmp_.Join("bin/curl"));  // the stub
    // curl reads its trusted certificates from this variable. The file holds those of both HTTPS
    // servers, because a redirect makes curl verify the second one as well.
    setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
    settings_.registryBase =
        registry_.Url() + "/api/packages/norvel-admin/generic/norvel-tavo-connect";
  }
  // The environment belongs to the whole process, so the variable must not outlive the test and
  // point later ones at a deleted file.
  ~RealCurlUpdateTest() override { unsetenv("CURL_CA_BUNDLE"); }

  // The registry answers every request with a redirect to `target` + path.
  void redirectTo(const std::string& target) {
    // `target` is captured by value because the handler runs after this method has returned. The
    // path is kept, so the second server can tell which file is wanted.
    registry_.SetHandler([target](const testing::RecordedRequest& req) {
      return testing::Reply::Redirect(302, target + req.path);
    });
  }

  // The flag selects HTTPS; `plain_` is the one server reached over http.
  testing::TestHttpServer registry_{true};
  testing::TestHttpServer mirror_{true};
  testing::TestHttpServer plain_{false};
  std::string ca_;
};

// Answers by the end of the path, so any version and registry prefix will do. Checksum and
// signature are computed from `binary` and always fit it, which leaves the transport as the only
// thing that can fail. The three endings exclude each other, so the order of the tests does not
// matter.
testing::Reply releaseFiles(const testing::RecordedRequest& req, const std::string& binary) {
  if (req.path.ends_with("/tavo-connect-arm64")) return testing::Reply::With(200, binary);
  if (req.path.ends_with("/tavo-connect-arm64.sha256")) {
    return testing::Reply::With(200, Sha256Hex(binary) + "  tavo-connect-arm64\n");
  }
  if (req.path.ends_with("/tavo-connect-arm64.sig")) {
    return testing::Reply::With(200, testing::SignRelease(binary));
  }
  // With `--fail`, curl turns this answer into exit status 22 and does not save the error page as
  // a release.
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
  // Each file is first requested from the registry and then from the mirror, so the two requests
  // are the release and its checksum.
  EXPECT_EQ(mirror_.Requests().size(), 2u);  // no key, no signature fetched
}

// A signed release behind a redirect: the real curl fetches all three files
// from the mirror, and the signature verifies against the build's key.
TEST_F(RealCurlUpdateTest, SignedReleaseBehindARedirect) {
  settings_.updatePublicKey = testing::TestPublicKey();
  mirror_.SetHandler([](const testing::RecordedRequest& req) { return releaseFiles(req, kNew); });
  redirectTo(mirror_.Url());
  EXPECT_EQ(update("v1.2.3"),
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Service restarted successfully.\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kNew);
  std::vector<std::string> paths;
  // Keeps the last path component with its slash; the order of the list is the order of the
  // requests.
  for (const auto& req : mirror_.Requests()) paths.push_back(req.path.substr(req.path.rfind('/')));
  EXPECT_THAT(paths, ElementsAre("/tavo-connect-arm64", "/tavo-connect-arm64.sha256",
                                 "/tavo-connect-arm64.sig"));
  expectNoTemporaryFiles();
}

TEST_F(RealCurlUpdateTest, RedirectToPlainHttpIsRefused) {
  // This server would deliver a valid release with a fitting checksum, so only the refused
  // redirect can stop the installation.
  plain_.SetHandler([](const testing::RecordedRequest& req) { return releaseFiles(req, kNew); });
  redirectTo(plain_.Url());
  std::string out = update("v1.2.3");
  EXPECT_EQ(out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Download failed: exit status 1\n");
  EXPECT_THAT(shared_.err, HasSubstr("http"));  // curl's own reason
  // An empty list shows that curl gave up before sending a request over http, not after receiving
  // an answer.
  EXPECT_THAT(plain_.Requests(), IsEmpty());
  // The one request is for the release; after its failure the checksum is not asked for.
  EXPECT_EQ(registry_.Requests().size(), 1u);
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
  EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0700u);
  expectNoTemporaryFiles();
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

// A registry that streams a body without announcing its length: curl
// cannot refuse it up front, so its file is cut off at the cap.
TEST_F(RealCurlUpdateTest, DownloadWithoutALengthIsCutOffAtTheCap) {
  // 200 << 20 is 200 MiB, more than three times the cap, so the stream cannot end by itself before
  // the limit takes effect.
  testing::StreamingServer server(200 << 20);
  settings_.registryBase = server.Url() + "/api/packages/norvel-admin/generic/norvel-tavo-connect";
  // Status 23 is curl's write error. `download` then finds a file that has reached 67108864 bytes
  // and puts the size in front as the reason; `vetDownload` adds the label. `RunUpdate` removes
  // the file only after that, so its size can still be read.
  EXPECT_EQ(update("v1.2.3"),
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Download failed: the download is larger than 64 MiB: exit status 23\n");
  // The bound lies well above 64 MiB because the server may have sent data that was still in
  // network buffers when curl stopped.
  EXPECT_LT(server.Sent(), std::size_t{100} << 20);  // curl gave up near the cap
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
  expectNoTemporaryFiles();
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

// Versions that could steer the download address or curl are refused before
// anything is fetched.
TEST_F(UpdateTest, InvalidVersionsFetchNothing) {
  // A valid release is on offer, so an update that went past the version check would show up as
  // curl calls and a new executable.
  serveRelease(kNew, Sha256Hex(kNew));
  const std::string versions[] = {"v9.9.[8-9]", "{v1,v2}",       "v1 2",
                                  " ",          "v1\n",          "../x",
                                  "v1/x",       "-o/etc/passwd", std::string(66, '1')};
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    // The whole report is this one line: `RunUpdate` returns before it announces a download, and
    // the value is printed as it was given, newline included.
    EXPECT_EQ(update(version), "Invalid version: " + version + "\n");
    EXPECT_THAT(stubs_.Calls(), IsEmpty());
    EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    expectNoTemporaryFiles();
  }
}

// With a key, a release is installed only with a good signature by it; the
// signature is fetched third, after the checksum.
TEST_F(UpdateTest, SignatureIsRequiredWithAKey) {
  settings_.updatePublicKey = testing::TestPublicKey();
  const std::string sigUrl = std::string(kBase) + "/latest/tavo-connect-arm64.sig";
  struct Case {
    std::string name;
    std::optional<std::string> signature;  // none: 404
    std::string failure;                   // empty: installed
  };
  // "of another file" is signed with the right key but over other bytes, so it shows that a
  // signature is bound to the contents. "garbage" is turned down for its form, hence the different
  // message.
  const Case cases[] = {
      {"good", testing::SignRelease(kNew), ""},
      {"missing", std::nullopt,
       "Signature verification failed: could not download " + sigUrl + ": exit status 22"},
      {"other key", testing::SignRelease(kNew, true),
       "Signature verification failed: the release is not signed by this build's key"},
      {"of another file", testing::SignRelease(kNew + "x"),
       "Signature verification failed: the release is not signed by this build's key"},
      {"garbage", "not a signature\n",
       "Signature verification failed: the signature is not 64 bytes of base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    stubs.Serve("tavo-connect-arm64", kNew);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
    if (c.signature) stubs.Serve("tavo-connect-arm64.sig", *c.signature);
    tmp_.Write("local/tavo-connect", kOld);
    std::string out = update();
    const std::string tmp = settings_.executablePath + ".tmp";
    // An assertion that ends the test is needed here, because the next line reads the third call
    // and would be out of range with fewer.
    ASSERT_GE(stubs.Calls().size(), 3u);
    EXPECT_EQ(stubs.Calls()[2], curlCall(tmp + ".sig", sigUrl));
    if (c.failure.empty()) {
      EXPECT_EQ(out,
                "Downloading version latest for architecture arm64...\n"
                "Update successful. Restarting service...\n"
                "Service restarted successfully.\n");
      EXPECT_EQ(Slurp(settings_.executablePath), kNew);
    } else {
      EXPECT_EQ(out, "Downloading version latest for architecture arm64...\n" + c.failure + "\n");
      EXPECT_EQ(stubs.Calls().size(), 3u);  // no restart
      EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    }
    expectNoTemporaryFiles();
  }
}

// Without a key no signature is fetched; the release must still be an
// executable of this machine that runs and names the version asked for.
TEST_F(UpdateTest, ReleaseMustRunAndNameTheVersion) {
  // A short limit keeps the "hangs" case quick, and its expected message contains this value.
  settings_.trialTimeout = std::chrono::seconds(2);
  // The name the error gives to the foreign machine. On an x86-64 host the altered header says
  // AArch64, so the message ends in "arm64"; on an arm64 host it is the other way round.
  const std::string other = RunningMachine().code == EM_X86_64 ? "arm64" : "x86-64";
  struct Case {
    std::string name;
    std::string release;
    std::string failure;
  };
  // The first two are refused by their header and never started; the other three pass it and fail
  // in the trial run.
  const Case cases[] = {
      {"script", "#!/bin/sh\necho 'tavo-connect Version: v1.2.3'\n", "not an ELF file"},
      {"other machine",
       testing::WithMachine(kNew, RunningMachine().code == EM_X86_64 ? EM_AARCH64 : EM_X86_64),
       std::string("not an executable for ") + RunningMachine().name + ": " + other},
      {"exits 1", testing::FakeRelease("exit:1"), "`version` exited with status 1"},
      {"older", testing::ReleaseOf("v1.2.2"), "`version` printed v1.2.2, expected v1.2.3"},
      {"hangs", testing::FakeRelease("hang"), "`version` did not finish within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    stubs.Serve("tavo-connect-arm64", c.release);
    // The digest is that of the faulty release itself, so the checksum passes and only the release
    // check can refuse it.
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(c.release));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(update("v1.2.3"),
              "Downloading version v1.2.3 for architecture arm64...\n"
              "Release check failed: " +
                  c.failure + "\n");
    // The limit is far above the 2 s timeout on purpose: it proves that a hanging release is
    // stopped without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(stubs.Calls().size(), 2u);
    EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    EXPECT_EQ(testing::ModeOf(settings_.executablePath), 0700u);
    expectNoTemporaryFiles();
  }
}

// `update` never goes back unasked: a "latest" older than the running
// version is refused even when it is validly signed; the same release named
// with --version is the operator's rollback and is installed.
TEST_F(UpdateTest, OlderLatestIsRefusedAndANamedOlderVersionInstalled) {
  settings_.updatePublicKey = testing::TestPublicKey();
  settings_.runningVersion = "v1.1.2";
  const std::string older = testing::ReleaseOf("v0.9.0");
  // The same v0.9.0 is refused as "latest" and installed when named. A pre-release sorts before
  // its release, so v1.1.2-rc.3 counts as older than v1.1.2, while an equal version is accepted.
  struct Case {
    std::string release;
    std::string version;
    std::string failure;  // empty: installed
  } cases[] = {
      {older, "", "Release check failed: latest is v0.9.0, older than the running v1.1.2"},
      {testing::ReleaseOf("v1.1.2-rc.3"), "latest",
       "Release check failed: latest is v1.1.2-rc.3, older than the running v1.1.2"},
      {older, "v0.9.0", ""},
      {testing::ReleaseOf("v1.1.2"), "latest", ""},  // the running one again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.failure);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    stubs.Serve("tavo-connect-arm64", c.release);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(c.release));
    // Each release is validly signed, so a refusal can come only from comparing the versions.
    stubs.Serve("tavo-connect-arm64.sig", testing::SignRelease(c.release));
    tmp_.Write("local/tavo-connect", kOld);
    const std::string shown = c.version.empty() ? "latest" : c.version;
    const std::string first = "Downloading version " + shown + " for architecture arm64...\n";
    if (c.failure.empty()) {
      EXPECT_EQ(update(c.version), first +
                                       "Update successful. Restarting service...\n"
                                       "Service restarted successfully.\n");
      EXPECT_EQ(Slurp(settings_.executablePath), c.release);
    } else {
      EXPECT_EQ(update(c.version), first + c.failure + "\n");
      // The three calls are release, checksum and signature: the signature is verified before the
      // release is started to ask for its version.
      EXPECT_EQ(stubs.Calls().size(), 3u);  // no restart
      EXPECT_EQ(Slurp(settings_.executablePath), kOld);
    }
    expectNoTemporaryFiles();
  }
}

// A change of the download's mode that fails is reported as such, also
// the one made before the trial run (an immutable file refuses it even to
// root).
TEST_F(UpdateTest, FailedPermissionChangeBeforeTheTrialRun) {
  // Setting the immutable flag needs both privilege and support by the file system, so it is tried
  // on a scrap file first. The flag is cleared again, since it would keep the temporary directory
  // from being deleted.
  const std::string probe = tmp_.Write("probe", "");
  if (std::system(("chattr +i " + probe + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable files here";
  }
  (void)std::system(("chattr -i " + probe).c_str());
  tmp_.Write("release", kNew);
  tmp_.Write("release.sha256", Sha256Hex(kNew));
  // A curl that leaves the release immutable.
  tmp_.Write("bin/curl",
             "#!/bin/sh\n"
             "out=''; url=''\n"
             "while [ $# -gt 0 ]; do\n"
             "  if [ \"$1\" = -o ]; then out=\"$2\"; shift 2; continue; fi\n"
             "  url=\"$1\"; shift\n"
             "done\n"
             "case \"$url\" in\n"
             "  *.sha256) cat '" +
                 tmp_.Join("release.sha256") +
                 "' > \"$out\" ;;\n"
                 "  *) cat '" +
                 tmp_.Join("release") + "' > \"$out\" && chattr +i \"$out\" ;;\n" + "esac\n");
  // The script takes the word after `-o` as the output and lets every other argument overwrite
  // `url`, so the address wins because `download` passes it last. The file needs its execute bits
  // to be found as curl.
  chmod(tmp_.Join("bin/curl").c_str(), 0755);
  const std::string tmp = settings_.executablePath + ".tmp";
  // An immutable file cannot be unlinked either, so the download is still there afterwards. The
  // flag is cleared right after this call, before any check, so that the temporary directory can
  // be removed.
  const std::string out = update("v1.2.3");
  (void)std::system(("chattr -i " + tmp + " 2>/dev/null").c_str());
  EXPECT_EQ(out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Failed to set permissions: chmod " +
                tmp + ": operation not permitted\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
  // This curl writes no log, so the list could only contain a restart.
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

TEST_F(UpdateTest, FailedRestartKeepsTheNewExecutable) {
  serveRelease(kNew, Sha256Hex(kNew));
  // The restart comes after the rename, so its failure leads to a warning and nothing is rolled
  // back.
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
  // A file cannot be renamed over a directory, so every check passes and the very last step before
  // the restart fails.
  std::filesystem::create_directories(settings_.executablePath + "/occupied");
  serveRelease(kNew, Sha256Hex(kNew));
  const std::string tmp = settings_.executablePath + ".tmp";
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Failed to replace binary: rename " +
                tmp + " " + settings_.executablePath + ": is a directory\n");
  // `replaceExecutable` has to remove this file itself, because `RunUpdate` just returns when it
  // fails. The checksum file is removed by its `RemoveOnExit` object.
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(std::filesystem::exists(tmp + ".sha256"));
}

TEST_F(UpdateTest, WithoutCurl) {
  // Replaces the fixture's PATH until the end of the test. The directory is never created, so no
  // curl can be found, and the failure to start it is reported like any other failed download.
  ScopedPath only(tmp_.Join("empty"), true);
  EXPECT_EQ(update(),
            "Downloading version latest for architecture arm64...\n"
            "Download failed: exec: \"curl\": executable file not found in $PATH\n");
  EXPECT_EQ(Slurp(settings_.executablePath), kOld);
}

}  // namespace
}  // namespace tavo::service
