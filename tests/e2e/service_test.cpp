// install, uninstall, the systemctl and journalctl wrappers and update, run
// as the real executable in a sandbox whose /etc and /usr/local/bin are
// overlays, with recording stand-ins for systemctl, journalctl and curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "support/sandbox.h"
#include "support/stub_tools.h"
#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kUnit = "systemd/system/tavo-connect.service";
constexpr const char* kUnitText =
    "[Unit]\n"
    "Description=tavo-connect File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/tavo-connect daemon\n"
    "Restart=always\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The program's standard input is a pipe in the sandbox; every tool must
// get the null device instead, whatever mode it runs in.
void expectNullStdin(const StubTools& stubs) {
  EXPECT_EQ(stubs.Stdins().size(), stubs.Calls().size());
  EXPECT_THAT(stubs.Stdins(), Each(std::string("/dev/null")));
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ServiceE2E : public ::testing::Test {
 protected:
  ServiceE2E() : stubs_(box_.Work("stub-state")) {
    for (const char* tool : {"systemctl", "journalctl", "curl"}) {
      box_.AddTool(tool, stubs_.Script(tool));
    }
  }

  Sandbox box_;
  StubTools stubs_;
};

TEST_F(ServiceE2E, InstallWritesTheUnitAndStartsTheServiceQuietly) {
  RunResult r = box_.Run({"install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Setting up systemd service...\n"
            "Service installed and started successfully.\n");
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre("systemctl daemon-reload", "systemctl enable tavo-connect.service",
                          "systemctl start tavo-connect.service"));
  expectNullStdin(stubs_);
  EXPECT_EQ(Slurp(box_.EtcFile(kUnit)), kUnitText);
  EXPECT_EQ(fs::file_size(box_.EtcFile(kUnit)), 186u);
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kUnit)), 0644u);
}

TEST_F(ServiceE2E, InstallReportsTheFailingStepOnly) {
  stubs_.FailWith("systemctl", "enable", 1);
  RunResult r = box_.Run({"install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Setting up systemd service...\n"
            "Failed to enable service: exit status 1\n");
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre("systemctl daemon-reload", "systemctl enable tavo-connect.service"));
  EXPECT_EQ(Slurp(box_.EtcFile(kUnit)), kUnitText);  // not undone
}

TEST_F(ServiceE2E, UninstallRemovesTheUnitAndKeepsTheExecutable) {
  fs::create_directories(fs::path(box_.EtcFile(kUnit)).parent_path());
  std::ofstream(box_.EtcFile(kUnit)) << kUnitText;
  std::ofstream(box_.BinFile("tavo-connect")) << "installed";
  stubs_.FailWith("systemctl", "stop", 5);  // ignored
  const std::string last =
      "Service removed from systemd. To delete the binary, run 'sudo rm "
      "/usr/local/bin/tavo-connect'.\n";
  for (int run = 0; run < 2; ++run) {  // the second finds nothing to remove
    RunResult r = box_.Run({"uninstall"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Running uninstall...\n" + last);
    EXPECT_THAT(r.err, IsEmpty());
  }
  EXPECT_FALSE(fs::exists(box_.EtcFile(kUnit)));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), "installed");
  EXPECT_THAT(
      stubs_.Calls(),
      ElementsAre("systemctl stop tavo-connect.service", "systemctl disable tavo-connect.service",
                  "systemctl daemon-reload", "systemctl stop tavo-connect.service",
                  "systemctl disable tavo-connect.service", "systemctl daemon-reload"));
  expectNullStdin(stubs_);
}

TEST_F(ServiceE2E, ControlCommandsShowTheToolsOutputAndPassOnFailure) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
    int statusOnFailure;
  };
  const Case cases[] = {
      {{"start"}, "systemctl start tavo-connect.service", 1},
      {{"stop"}, "systemctl stop tavo-connect.service", 1},
      {{"restart", "extra", "words"}, "systemctl restart tavo-connect.service", 1},
      {{"status"}, "systemctl status tavo-connect.service", 0},
      {{"logs"}, "journalctl -u tavo-connect.service -f -n 50", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string tool = c.call.substr(0, c.call.find(' '));
    const std::string toolArgs = c.call.substr(tool.size() + 1);
    for (int code : {0, 4}) {
      StubTools stubs(box_.Work("state-" + c.args[0] + std::to_string(code)));
      box_.AddTool(tool, stubs.Script(tool));
      stubs.FailWith(tool, "", code);
      RunResult r = box_.Run(c.args);
      EXPECT_EQ(r.status, code == 0 ? 0 : c.statusOnFailure);
      EXPECT_EQ(r.out, tool + " stdout: " + toolArgs + "\n");
      EXPECT_EQ(r.err, tool + " stderr: " + toolArgs + "\n");
      EXPECT_THAT(stubs.Calls(), ElementsAre(c.call));
      expectNullStdin(stubs);
    }
  }
}

class UpdateE2E : public ServiceE2E {
 protected:
  UpdateE2E() {
    std::ofstream(box_.BinFile("tavo-connect"), std::ios::binary) << kOld;
    chmod(box_.BinFile("tavo-connect").c_str(), 0755);
  }

  static std::string url(const std::string& version) {
    return std::string("https://") + build::kRegistryHost +
           "/api/packages/norvel-admin/generic/norvel-tavo-connect/" + version +
           "/tavo-connect-arm64";
  }
  static std::string curlCall(const std::string& dest, const std::string& address) {
    return "curl --fail --show-error -L --proto-redir =https -o /usr/local/bin/" + dest + " " +
           address;
  }

  const std::string kOld = "old executable\n";
  const std::string kNew = std::string(
                               "\x7f"
                               "ELF new release ") +
                           std::string(300000, 'r');
};

// What a successful update prints.
std::string updated(const std::string& version) {
  return "Downloading version " + version +
         " for architecture arm64...\n"
         "Update successful. Restarting service...\n"
         "Service restarted successfully.\n";
}

TEST_F(UpdateE2E, VerifiedDownloadReplacesTheExecutable) {
  stubs_.Serve("tavo-connect-arm64", kNew);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew) + "  tavo-connect-arm64\n");
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, updated("v1.2.3"));
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre(curlCall("tavo-connect.tmp", url("v1.2.3")),
                          curlCall("tavo-connect.tmp.sha256", url("v1.2.3") + ".sha256"),
                          "systemctl restart tavo-connect.service"));
  expectNullStdin(stubs_);
  // curl's standard error reaches the operator, its standard output does not.
  EXPECT_THAT(r.err, HasSubstr("curl stderr: "));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("curl stdout")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("systemctl")));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kNew);
  EXPECT_EQ(testing::ModeOf(box_.BinFile("tavo-connect")), 0755u);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
}

TEST_F(UpdateE2E, VersionComesFromTheFlagOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string version;
  };
  const Case cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", ""}, "latest"},
      {{"update", "--version=v2.0.0"}, "v2.0.0"},
      {{"update", "v1.2.3"}, "latest"},  // a positional word is not a version
      {{"update", "extra", "--version", "v1.0.0-rc.1"}, "v1.0.0-rc.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    StubTools stubs(box_.Work("state-" + std::to_string(&c - cases)));
    box_.AddTool("curl", stubs.Script("curl"));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    stubs.Serve("tavo-connect-arm64", kNew);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
    RunResult r = box_.Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, updated(c.version));
    ASSERT_FALSE(stubs.Calls().empty());
    EXPECT_EQ(stubs.Calls().front(), curlCall("tavo-connect.tmp", url(c.version)));
  }
}

// The operator runs the installed executable itself: it is replaced while it
// runs, and the next run is the new release.
TEST_F(UpdateE2E, ReplacesTheRunningExecutable) {
  fs::copy_file(box_.binary, box_.BinFile("tavo-connect"), fs::copy_options::overwrite_existing);
  box_.binary = "/usr/local/bin/tavo-connect";
  const std::string release = "#!/bin/sh\necho \"new release $*\"\n";
  stubs_.Serve("tavo-connect-arm64", release);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(release) + "  tavo-connect-arm64\n");
  RunResult r = box_.Run({"update", "--version", "v9.9.9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, updated("v9.9.9"));
  EXPECT_EQ(testing::ModeOf(box_.BinFile("tavo-connect")), 0755u);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  r = box_.Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "new release version\n");
}

TEST_F(UpdateE2E, FailedDownloadOrChecksumLeavesTheOldExecutable) {
  struct Case {
    std::string name;
    std::string checksum;  // served .sha256 text; empty: none (404)
    bool serveRelease;
    std::string failure;
  };
  const std::string shaUrl = url("latest") + ".sha256";
  const std::string wrong = Sha256Hex("something else");
  const Case cases[] = {
      {"unknown version", "", false, "Download failed: exit status 22"},
      {"no checksum", "", true,
       "Checksum verification failed: could not download " + shaUrl + ": exit status 22"},
      {"mismatch", wrong + "  tavo-connect-arm64\n", true,
       "Checksum verification failed: SHA-256 of the download is " + Sha256Hex(kNew) +
           ", expected " + wrong},
      {"not a checksum", "<html>Not Found</html>\n", true,
       "Checksum verification failed: no SHA-256 digest at the start of "
       "/usr/local/bin/tavo-connect.tmp.sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools stubs(box_.Work("state-" + c.name));
    box_.AddTool("curl", stubs.Script("curl"));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    if (c.serveRelease) stubs.Serve("tavo-connect-arm64", kNew);
    if (!c.checksum.empty()) stubs.Serve("tavo-connect-arm64.sha256", c.checksum);
    RunResult r = box_.Run({"update", "--version", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Downloading version latest for architecture arm64...\n" + c.failure + "\n");
    EXPECT_THAT(stubs.Calls(), Not(::testing::Contains(HasSubstr("systemctl"))));
    EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
    EXPECT_EQ(testing::ModeOf(box_.BinFile("tavo-connect")), 0755u);
    EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  }
}

// A symlink left at the temporary path is removed before the download, and
// what it points at stays as it was.
TEST_F(UpdateE2E, LeftoverSymlinkIsNotWrittenThrough) {
  const std::string target = box_.Work("precious");
  std::ofstream(target) << "precious\n";
  fs::create_symlink(target, box_.BinFile("tavo-connect.tmp"));
  stubs_.Serve("tavo-connect-arm64", kNew);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
  RunResult r = box_.Run({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, updated("latest"));
  EXPECT_EQ(Slurp(target), "precious\n");
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kNew);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
}

// A registry that redirects to plain http: curl refuses to follow (exit
// status 1, what it does for a protocol it was told not to use) after
// creating the output file; nothing is installed and nothing stays behind.
TEST_F(UpdateE2E, RefusedRedirectLeavesTheOldExecutable) {
  stubs_.Serve("tavo-connect-arm64", "", 1);
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Download failed: exit status 1\n");
  EXPECT_THAT(stubs_.Calls(), ElementsAre(curlCall("tavo-connect.tmp", url("v1.2.3"))));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
}

TEST_F(UpdateE2E, ServiceNotInstalledStillReplaces) {
  stubs_.Serve("tavo-connect-arm64", kNew);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
  stubs_.FailWith("systemctl", "restart", 5);
  RunResult r = box_.Run({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Downloading version latest for architecture arm64...\n"
            "Update successful. Restarting service...\n"
            "Warning: service restart failed: exit status 5\n"
            "Please restart manually with 'sudo tavo-connect restart'.\n");
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kNew);
}

}  // namespace
}  // namespace tavo::testing
