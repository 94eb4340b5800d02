// install, uninstall, the systemctl and journalctl wrappers and update, run
// as the real executable in a sandbox whose /etc and /usr/local/bin are
// overlays, with recording stand-ins for systemctl, journalctl and curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "build_info.h"
#include "support/releases.h"
#include "support/sandbox.h"
#include "support/streaming_server.h"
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

// This and the two paths below are relative to /etc and are resolved through EtcFile, which gives
// the place outside the sandbox where the overlay keeps the file.
constexpr const char* kUnit = "systemd/system/tavo-connect.service";
constexpr const char* kDropInDir = "systemd/system/tavo-connect.service.d";
constexpr const char* kDropIn = "systemd/system/tavo-connect.service.d/10-tavo-connect.conf";
// Compared with the recorded call as one string, so the order of the properties counts as well as
// their names.
constexpr const char* kShow =
    "systemctl show tavo-connect.service "
    "--property=ActiveState,SubState,Result,ExecMainCode,ExecMainStatus,ExecMainPID,NRestarts";
// The unit must match this byte for byte. Settings beyond it are expected in the drop-in, so a new
// one belongs there and not here.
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
  // The sizes are compared because Each also accepts an empty list: a call whose standard input
  // was not recorded shows up here. With no calls at all both checks pass, so callers check
  // Calls() themselves.
  EXPECT_EQ(stubs.Stdins().size(), stubs.Calls().size());
  EXPECT_THAT(stubs.Stdins(), Each(std::string("/dev/null")));
}

// A directory is iterated in no particular order; sorting lets callers compare with ElementsAre,
// which also fails on an extra name such as a temporary file left behind. A missing directory
// throws.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Holds one sandbox and one set of recording tools per test. A test that loops over cases makes a
// fresh StubTools for each and adds its script under the same tool name, which takes the place of
// the one added here; calls then go to the new state directory and no longer to stubs_.
class ServiceE2E : public ::testing::Test {
 protected:
  ServiceE2E() : stubs_(box_.Work("stub-state")) {
    for (const char* tool : {"systemctl", "journalctl", "curl"}) {
      box_.AddTool(tool, stubs_.Script(tool));
    }
  }

  // Must stay declared before stubs_: members are initialised in the order of declaration, and
  // stubs_ gets its state directory from this one.
  Sandbox box_;
  StubTools stubs_;
};

// Success is claimed only after systemd has shown the service running once
// the start has returned (which, with Type=notify, waits until the daemon
// watches).
TEST_F(ServiceE2E, InstallWritesTheUnitAndStartsTheServiceQuietly) {
  RunResult r = box_.Run({"install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Setting up systemd service...\n"
            "Service installed and started successfully.\n");
  EXPECT_THAT(r.err, IsEmpty());
  std::vector<std::string> calls = stubs_.Calls();
  // Three steps and at least one query of the state. The assertion has to end the test here, since
  // begin() + 3 below would otherwise run past the end of a shorter list.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("systemctl daemon-reload", "systemctl enable tavo-connect.service",
                          "systemctl start tavo-connect.service"));
  // How often the state is asked for is left open; what matters is that nothing but this query
  // follows the start.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 3, calls.end()), Each(std::string(kShow)));
  expectNullStdin(stubs_);
  EXPECT_EQ(Slurp(box_.EtcFile(kUnit)), kUnitText);
  // 186 is the length of kUnitText. A change made to the program and to that constant alike still
  // fails here, so altering the installed unit takes a deliberate change of this number.
  EXPECT_EQ(fs::file_size(box_.EtcFile(kUnit)), 186u);
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kUnit)), 0644u);
  // The drop-in beside it: restarts without end, and the sandbox.
  const std::string dropIn = Slurp(box_.EtcFile(kDropIn));
  EXPECT_EQ(testing::ModeOf(box_.EtcFile(kDropIn)), 0644u);
  // The newlines around each setting make it match a whole line, not part of a longer key or
  // value.
  EXPECT_THAT(dropIn, HasSubstr("\nStartLimitIntervalSec=0\n"));
  // systemd reads this setting from [Unit], so the header has to come first. A missing header
  // gives npos, the largest value, and fails the comparison too.
  EXPECT_LT(dropIn.find("[Unit]\n"), dropIn.find("StartLimitIntervalSec=0"));
  EXPECT_THAT(dropIn, HasSubstr("\nRestartSec=5\n"));
  EXPECT_THAT(dropIn, HasSubstr("\nCapabilityBoundingSet=CAP_DAC_OVERRIDE\n"));
  EXPECT_THAT(dropIn, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(dropIn, HasSubstr("\nWatchdogSec=60\n"));
  EXPECT_THAT(namesIn(box_.EtcFile(kDropInDir)), ElementsAre("10-tavo-connect.conf"));
}

// A service that systemd cannot keep running is reported as such, with
// systemd's state, result and exit status, and, when the executable is not
// where the unit expects it, with how to put it there. The exit status
// stays 0 and the unit stays installed.
TEST_F(ServiceE2E, InstallReportsAServiceThatDoesNotKeepRunning) {
  struct Case {
    std::string name;
    bool executableInPlace;
    std::string show;
    std::string line;
  };
  // The command has to name the executable that is running now, by its real path, so that it can
  // be pasted as it stands. canonical() resolves symlinks and throws if the file does not exist.
  const std::string hint =
      "; /usr/local/bin/tavo-connect does not exist: put this executable "
      "there with 'sudo install -m 0755 " +
      fs::canonical(box_.binary).string() + " /usr/local/bin/tavo-connect' and run install again";
  // The line is put together from the properties: activating, auto-restart, exit-code, 203 and 1
  // become "activating (auto-restart), result exit-code, exit status 203, restarted 1 time". One
  // restart takes the singular, 4 and 5 the plural. The hint belongs to the first case alone, as
  // the other two have the executable in place.
  const Case cases[] = {
      {"not copied yet", false,
       "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=203\nExecMainPID=0\nNRestarts=1\n",
       "Failed to start service: activating (auto-restart), result exit-code, exit status 203, "
       "restarted 1 time" +
           hint},
      {"configuration refused", true,
       "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=1\nExecMainPID=0\nNRestarts=4\n",
       "Failed to start service: activating (auto-restart), result exit-code, exit status 1, "
       "restarted 4 times"},
      {"given up", true,
       "ActiveState=failed\nSubState=failed\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=1\nExecMainPID=0\nNRestarts=5\n",
       "Failed to start service: failed (failed), result exit-code, exit status 1, restarted 5 "
       "times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A state directory per case keeps the calls and the set failures of one case out of the next;
    // the failing start of the first must not carry over.
    StubTools stubs(box_.Work("state-" + c.name));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    stubs.ShowState(c.show);
    // systemd cannot execute a missing executable: the start itself fails.
    if (!c.executableInPlace) stubs.FailWith("systemctl", "start", 1);
    // The sandbox is shared by the cases, so a file from the case before has to go first. Removing
    // a file that is not there is no error.
    fs::remove(box_.BinFile("tavo-connect"));
    if (c.executableInPlace) std::ofstream(box_.BinFile("tavo-connect")) << "installed";
    RunResult r = box_.Run({"install"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Setting up systemd service...\n" + c.line + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("successfully")));
    EXPECT_THAT(r.err, IsEmpty());
    // The state is asked for last in all three cases, also in the first, where the start itself
    // returned an error: the message comes from systemd's answer and not from the exit status of
    // the start.
    EXPECT_EQ(stubs.Calls().back(), kShow);
    EXPECT_EQ(Slurp(box_.EtcFile(kUnit)), kUnitText);
    EXPECT_TRUE(fs::exists(box_.EtcFile(kDropIn)));
  }
}

TEST_F(ServiceE2E, InstallReportsTheFailingStepOnly) {
  // With the second of the three steps failing, the start must not be tried, and the message
  // carries the tool's exit status.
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
  // Also creates systemd/system above it, which the unit file needs: ofstream creates no
  // directories and would fail without a word.
  fs::create_directories(box_.EtcFile(kDropInDir));
  std::ofstream(box_.EtcFile(kUnit)) << kUnitText;
  std::ofstream(box_.EtcFile(kDropIn)) << "[Service]\nRestartSec=5\n";
  std::ofstream(box_.BinFile("tavo-connect")) << "installed";
  // A failing stop, as for a service that is not loaded, must keep neither the later steps from
  // running nor the files from being removed; the expected calls below show disable and
  // daemon-reload after it.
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
  EXPECT_FALSE(fs::exists(box_.EtcFile(kDropIn)));
  // The directory goes along with the drop-in, so that no empty tavo-connect.service.d stays
  // behind.
  EXPECT_FALSE(fs::exists(box_.EtcFile(kDropInDir)));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), "installed");
  // Both runs make the same three calls: systemd is told to reload even when there was no file to
  // remove.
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
    // The program's own exit status when the tool exits with 4. The tool's number is not passed
    // on: it becomes 1, or 0 for `status`, where a tool's failure does not count as one of the
    // program.
    int statusOnFailure;
  };
  // The words after `restart` must not reach systemctl, whose arguments are fixed by the command.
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
      // Command and code together name the directory, as in "state-start4", so that the run with 0
      // and the run with 4 record their calls apart.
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
  // kOld has its value here although it is declared further down: default member initialisers run
  // before the constructor's body.
  UpdateE2E() {
    std::ofstream(box_.BinFile("tavo-connect"), std::ios::binary) << kOld;
    // A stream creates files without execute permission, so the mode is set here; later checks of
    // 0755 rely on it when the old file stays.
    chmod(box_.BinFile("tavo-connect").c_str(), 0755);
  }

  // The asset is named arm64 whatever machine the tests run on, because that is the name `update`
  // asks for. The host comes from the build's own settings, so the test follows a change of it.
  static std::string url(const std::string& version) {
    return std::string("https://") + build::kRegistryHost +
           "/api/packages/norvel-admin/generic/norvel-tavo-connect/" + version +
           "/tavo-connect-arm64";
  }
  // The whole command line, in order. -q has to come first, where it keeps curl from reading the
  // user's configuration file; --globoff turns off the expansion of brackets and braces. The size
  // limit is 64 * 1024 * 1024 = 67108864 bytes. `dest` is a bare name in /usr/local/bin.
  static std::string curlCall(const std::string& dest, const std::string& address) {
    return "curl -q --globoff --fail --show-error -L --proto-redir =https --max-filesize 67108864 "
           "--max-time 600 -o /usr/local/bin/" +
           dest + " " + address;
  }

  // Text that cannot be mistaken for a release: finding it afterwards proves that the executable
  // was not replaced.
  const std::string kOld = "old executable\n";
  // A real executable of this machine whose `version` names v1.2.3.
  const std::string kNew = ReleaseOf("v1.2.3");
};

// What a successful update prints.
std::string updated(const std::string& version) {
  // Compared with the whole of standard output, so a line from curl or systemctl that slips in
  // makes the test fail.
  return "Downloading version " + version +
         " for architecture arm64...\n"
         "Update successful. Restarting service...\n"
         "Service restarted successfully.\n";
}

TEST_F(UpdateE2E, VerifiedDownloadReplacesTheExecutable) {
  stubs_.Serve("tavo-connect-arm64", kNew);
  // The digest is followed by two blanks and the file name, as sha256sum writes it. Other tests
  // serve the bare digest, which must be accepted as well.
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew) + "  tavo-connect-arm64\n");
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, updated("v1.2.3"));
  // The checksum is fetched after the release and the restart comes last. This build asks for no
  // .sig file.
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
  // Neither the download nor its checksum file may stay beside the executable.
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
    // c refers to an element of the array, so the difference of the addresses is its index: 0 for
    // the first case, 4 for the last. The versions would not do as names, since three cases share
    // "latest".
    StubTools stubs(box_.Work("state-" + std::to_string(&c - cases)));
    box_.AddTool("curl", stubs.Script("curl"));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    // Made anew for each case, since a release that reports a version other than the one asked for
    // is refused.
    const std::string release = ReleaseOf(c.version);
    stubs.Serve("tavo-connect-arm64", release);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(release));
    RunResult r = box_.Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, updated(c.version));
    // front() on an empty list is undefined, so a run without calls has to end the test first.
    ASSERT_FALSE(stubs.Calls().empty());
    EXPECT_EQ(stubs.Calls().front(), curlCall("tavo-connect.tmp", url(c.version)));
  }
}

// The operator runs the installed executable itself: it is replaced while it
// runs, and the next run is the new release.
TEST_F(UpdateE2E, ReplacesTheRunningExecutable) {
  // Puts the real program in place of the fixture's text file, which could not be run as the
  // updater.
  fs::copy_file(box_.binary, box_.BinFile("tavo-connect"), fs::copy_options::overwrite_existing);
  // A path as seen inside the sandbox, where the overlay shows the copy just made. Linux refuses
  // to write into an executable that is running, so the update has to put a new file under the
  // name.
  box_.binary = "/usr/local/bin/tavo-connect";
  const std::string release = ReleaseOf("v9.9.9");
  stubs_.Serve("tavo-connect-arm64", release);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(release) + "  tavo-connect-arm64\n");
  RunResult r = box_.Run({"update", "--version", "v9.9.9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, updated("v9.9.9"));
  EXPECT_EQ(testing::ModeOf(box_.BinFile("tavo-connect")), 0755u);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  // The same path is run a second time; the version it prints now comes from the release and not
  // from the program that did the update.
  r = box_.Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tavo-connect Version: v9.9.9\nArchitecture: linux/arm64\n");
}

TEST_F(UpdateE2E, FailedDownloadOrChecksumLeavesTheOldExecutable) {
  struct Case {
    std::string name;
    std::string checksum;  // served .sha256 text; empty: none (404)
    bool serveRelease;
    std::string failure;
  };
  const std::string shaUrl = url("latest") + ".sha256";
  // A well-formed digest of other bytes: it gets past the reading of the file and fails at the
  // comparison.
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
    // Has to record into the same state as curl: left with the fixture's stubs_, a restart would
    // not appear in stubs.Calls() and the check below would miss it.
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
  // The link carries the name that curl is given with -o. Opening it for writing would follow it
  // and overwrite the target.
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
  // The checksum is not asked for once the release itself could not be fetched.
  EXPECT_THAT(stubs_.Calls(), ElementsAre(curlCall("tavo-connect.tmp", url("v1.2.3"))));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
}

// The release checks, through both executables of the build: tavo-connect
// (no key: accepts unsigned releases) and tavo-connect-signed (carries the
// test key). A refused release leaves the installed executable, its mode
// and the service as they were, and nothing else in /usr/local/bin.
TEST_F(UpdateE2E, OnlyASignedRunnableReleaseIsInstalled) {
  enum class Build { Unsigned, Signed };
  struct Case {
    std::string name;
    Build build;
    std::string version;  // given to --version
    std::string release;  // served with its checksum
    std::optional<std::string> signature;
    std::string failure;  // the line after "Downloading ..."; empty: installed
    // How many of the three curl calls are expected: 2 for the release and its checksum, 3 with
    // the signature. It depends on the build and not on the outcome, so a refused signature still
    // counts 3.
    size_t downloads;
  };
  const std::string thisMachine = ReleaseOf("v1.2.3");
  const bool onX86 = std::string(build::kArch) == "amd64";
  // The message names the machine the program runs on first, then the one found in the file: on
  // x86-64 it reads "not an executable for x86-64: arm64".
  const std::string refusedMachine =
      std::string("not an executable for ") + (onX86 ? "x86-64: arm64" : "arm64: x86-64");
  const std::string notSigned =
      "Signature verification failed: the release is not signed by this build's key";
  // One appended newline is enough to void a signature. The signed script shows that a good
  // signature does not replace the check of the file. The unsigned script would print the right
  // version if it were run, so its refusal has to come from its format.
  const Case cases[] = {
      {"signed build, signed release", Build::Signed, "v1.2.3", thisMachine,
       SignRelease(thisMachine), "", 3},
      {"signed build, signature of other bytes", Build::Signed, "v1.2.3", thisMachine,
       SignRelease(thisMachine + "\n"), notSigned, 3},
      {"signed build, broken signature", Build::Signed, "v1.2.3", thisMachine,
       SignRelease(thisMachine).replace(0, 4, "AAAA"), notSigned, 3},
      {"signed build, no signature", Build::Signed, "v1.2.3", thisMachine, std::nullopt,
       "Signature verification failed: could not download " + url("v1.2.3") +
           ".sig: exit status 22",
       3},
      {"signed build, signed by another key", Build::Signed, "v1.2.3", thisMachine,
       SignRelease(thisMachine, true), notSigned, 3},
      {"signed build, signed script", Build::Signed, "v1.2.3", "#!/bin/sh\nexit 0\n",
       SignRelease("#!/bin/sh\nexit 0\n"), "Release check failed: not an ELF file", 3},
      {"unsigned build, no signature", Build::Unsigned, "v1.2.3", thisMachine, std::nullopt, "", 2},
      {"not an ELF file", Build::Unsigned, "v1.2.3",
       "#!/bin/sh\necho 'tavo-connect Version: v1.2.3'\n", std::nullopt,
       "Release check failed: not an ELF file", 2},
      {"ELF for another machine", Build::Unsigned, "v1.2.3",
       WithMachine(thisMachine, onX86 ? 183 : 62), std::nullopt,
       "Release check failed: " + refusedMachine, 2},
      {"exits 1", Build::Unsigned, "v1.2.3", FakeRelease("exit:1"), std::nullopt,
       "Release check failed: `version` exited with status 1", 2},
      {"prints another version", Build::Unsigned, "v1.2.3", ReleaseOf("v1.2.2"), std::nullopt,
       "Release check failed: `version` printed v1.2.2, expected v1.2.3", 2},
      {"prints no version", Build::Unsigned, "latest", FakeRelease("print:hello\n"), std::nullopt,
       "Release check failed: `version` printed no \"tavo-connect Version: \" line", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools stubs(box_.Work("state-" + std::to_string(&c - cases)));
    box_.AddTool("curl", stubs.Script("curl"));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    stubs.Serve("tavo-connect-arm64", c.release);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(c.release) + "  tavo-connect-arm64\n");
    // Without a signature nothing is served under that name, and the request for it ends with 22
    // like any missing file.
    if (c.signature) stubs.Serve("tavo-connect-arm64.sig", *c.signature);
    // An earlier case may have installed its release, so the old text is written back before each
    // run.
    std::ofstream(box_.BinFile("tavo-connect"), std::ios::binary | std::ios::trunc) << kOld;
    box_.binary = c.build == Build::Signed ? TAVO_SIGNED_BINARY : TAVO_BINARY;

    RunResult r = box_.Run({"update", "--version", c.version});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> want = {
        curlCall("tavo-connect.tmp", url(c.version)),
        curlCall("tavo-connect.tmp.sha256", url(c.version) + ".sha256"),
        curlCall("tavo-connect.tmp.sig", url(c.version) + ".sig")};
    // Drops the .sig call where two downloads are expected. This has to come before the restart is
    // appended, which would otherwise be cut off or stand behind a call that was not made.
    want.resize(c.downloads);
    if (c.failure.empty()) {
      EXPECT_EQ(r.out, updated(c.version));
      EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), c.release);
      want.push_back("systemctl restart tavo-connect.service");
    } else {
      EXPECT_EQ(r.out, "Downloading version " + c.version + " for architecture arm64...\n" +
                           c.failure + "\n");
      EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
    }
    EXPECT_THAT(stubs.Calls(), ElementsAreArray(want));
    expectNullStdin(stubs);
    EXPECT_EQ(testing::ModeOf(box_.BinFile("tavo-connect")), 0755u);
    EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  }
}

// `update` never goes back unasked: the signed build refuses a validly
// signed "latest" older than itself, and installs the same release when the
// operator names its version (a rollback).
TEST_F(UpdateE2E, OlderLatestIsRefusedButANamedRollbackInstalled) {
  box_.binary = TAVO_SIGNED_BINARY;
  // One release serves both cases, so the version given on the command line is the sole difference
  // between refusal and installation. The build's own version has to be above v0.9.0 for the first
  // case to hold.
  const std::string older = ReleaseOf("v0.9.0");
  struct Case {
    std::string version;
    std::string failure;  // empty: installed
  } cases[] = {
      {"latest", std::string("Release check failed: latest is v0.9.0, older than the running ") +
                     build::kVersion},
      {"v0.9.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    StubTools stubs(box_.Work("state-" + c.version));
    box_.AddTool("curl", stubs.Script("curl"));
    box_.AddTool("systemctl", stubs.Script("systemctl"));
    stubs.Serve("tavo-connect-arm64", older);
    stubs.Serve("tavo-connect-arm64.sha256", Sha256Hex(older));
    stubs.Serve("tavo-connect-arm64.sig", SignRelease(older));
    std::ofstream(box_.BinFile("tavo-connect"), std::ios::binary | std::ios::trunc) << kOld;
    RunResult r = box_.Run({"update", "--version", c.version});
    EXPECT_EQ(r.status, 0);
    if (c.failure.empty()) {
      EXPECT_EQ(r.out, updated(c.version));
      EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), older);
    } else {
      EXPECT_EQ(r.out, "Downloading version latest for architecture arm64...\n" + c.failure + "\n");
      EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
      EXPECT_THAT(stubs.Calls(), Not(::testing::Contains(HasSubstr("systemctl"))));
    }
    EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  }
}

// A registry that streams without announcing a length: the real curl (the
// registry's address pointed at a local server) is cut off at 64 MiB.
TEST_F(UpdateE2E, DownloadWithoutALengthIsCutOffAtTheCap) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
  // 200 MiB, about three times the cap, so the transfer cannot end by itself before the limit is
  // reached.
  StreamingServer server(200 << 20);
  // Rebuilds the argument list with the last word changed: the loop appends every argument behind
  // the originals, and shift then drops those n. The loop's own list is expanded once at its
  // start, so `set` does not lengthen it. sed swaps scheme and host and keeps the path. exec hands
  // curl's exit status on unchanged.
  box_.AddTool("curl",
               "#!/bin/sh\n"
               "n=$#; i=0\n"
               "for a in \"$@\"; do\n"
               "  i=$((i + 1))\n"
               "  if [ $i -eq $n ]; then a=$(printf '%s' \"$a\" | sed 's|^https://[^/]*|" +
                   server.Url() +
                   "|'); fi\n"
                   "  set -- \"$@\" \"$a\"\n"
                   "done\n"
                   "shift $n\n"
                   "exec /usr/bin/curl \"$@\"\n");
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Download failed: the download is larger than 64 MiB: exit status 23\n");
  // The room above 64 MiB is for data already under way when curl stops; what counts is that the
  // stream was not read to its end.
  EXPECT_LT(server.Sent(), std::size_t{100} << 20);
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

// The download's mode cannot be changed before its trial run (it is
// immutable; root too is refused): the failure names the mode change.
TEST_F(UpdateE2E, FailedPermissionChangeIsReportedAsSuch) {
  const std::string release = box_.Work("release");
  std::ofstream(release, std::ios::binary) << kNew;
  std::ofstream(release + ".sha256") << Sha256Hex(kNew);
  // Takes the word after -o as the output and lets each other word overwrite url, so the last one,
  // the address, remains. The checksum is copied plainly; the release is made immutable once
  // written, so that a later chmod fails. If chattr fails, a note goes to standard error, which
  // `update` passes through.
  box_.AddTool("curl",
               "#!/bin/sh\n"
               "out=''; url=''\n"
               "while [ $# -gt 0 ]; do\n"
               "  if [ \"$1\" = -o ]; then out=\"$2\"; shift 2; continue; fi\n"
               "  url=\"$1\"; shift\n"
               "done\n"
               "case \"$url\" in\n"
               "  *.sha256) cat '" +
                   release +
                   ".sha256' > \"$out\" ;;\n"
                   "  *) cat '" +
                   release +
                   "' > \"$out\" && chattr +i \"$out\" || echo 'no immutable files' >&2 ;;\n"
                   "esac\n");
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  // Not all file systems, nor all users, can set the flag; without it the chmod would succeed and
  // there would be nothing to test.
  if (r.err.find("no immutable files") != std::string::npos) {
    GTEST_SKIP() << "no immutable files under /usr/local/bin here";
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Failed to set permissions: chmod /usr/local/bin/tavo-connect.tmp: operation not "
            "permitted\n");
  (void)std::system(("chattr -i " + box_.BinFile("tavo-connect.tmp") + " 2>/dev/null").c_str());
  // The names in the directory are not compared here: an immutable file cannot be unlinked either,
  // so `update` has no way to remove its download.
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
  EXPECT_THAT(stubs_.Calls(), IsEmpty());  // no restart
}

// A release whose `version` never ends is killed after 10 s and refused.
TEST_F(UpdateE2E, HangingReleaseIsRefusedAfterTenSeconds) {
  const std::string release = FakeRelease("hang");
  stubs_.Serve("tavo-connect-arm64", release);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(release));
  auto start = std::chrono::steady_clock::now();
  RunResult r = box_.Run({"update", "--version", "v1.2.3"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Downloading version v1.2.3 for architecture arm64...\n"
            "Release check failed: `version` did not finish within 10 s\n");
  // The lower bound shows that the limit was really waited for, with a second of slack; the upper
  // one leaves a slow machine time for the rest of the run.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
  EXPECT_THAT(namesIn(box_.BinFile("")), ElementsAre("tavo-connect"));
  EXPECT_EQ(stubs_.Calls().size(), 2u);  // no restart
}

// A version that curl would expand, or that carries white space, is refused
// before anything is fetched, by either build.
TEST_F(UpdateE2E, VersionThatCouldSteerTheDownloadIsRefused) {
  // With globbing on, curl would turn "v9.9.[8-9]" into two addresses. The others carry blanks, a
  // tab or a newline, add path segments, or look like an option.
  const std::string versions[] = {"v9.9.[8-9]", "v{1,2}.0", "v1.2.3 ", " v1.2.3", "v1\tx",
                                  "v1.2.3\nv1", "../../x",  "v1/tavo", "-K/etc/x"};
  for (const char* binary : {TAVO_BINARY, TAVO_SIGNED_BINARY}) {
    box_.binary = binary;
    for (const std::string& version : versions) {
      // The parentheses are needed: binary and " " are both plain character pointers, which cannot
      // be added.
      SCOPED_TRACE(binary + (" " + version));
      // A good release is on offer, so a version that slipped through would be fetched and show up
      // in the calls.
      stubs_.Serve("tavo-connect-arm64", kNew);
      stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
      // Joined with = so that a value beginning with a dash or a blank stays part of the flag.
      RunResult r = box_.Run({"update", "--version=" + version});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "Invalid version: " + version + "\n");
      EXPECT_THAT(r.err, IsEmpty());
      EXPECT_THAT(stubs_.Calls(), IsEmpty());
      EXPECT_EQ(Slurp(box_.BinFile("tavo-connect")), kOld);
    }
  }
}

TEST_F(UpdateE2E, ServiceNotInstalledStillReplaces) {
  stubs_.Serve("tavo-connect-arm64", kNew);
  stubs_.Serve("tavo-connect-arm64.sha256", Sha256Hex(kNew));
  // The restart comes after the replacement, so its failure is a warning: the new executable stays
  // and the exit status is 0.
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
