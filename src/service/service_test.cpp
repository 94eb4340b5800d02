#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "support/stub_tools.h"
#include "support/temp_dir.h"

namespace tavo::service {
namespace {

using testing::Captured;
using testing::CaptureStdStreams;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedPath;
using testing::Slurp;
using testing::StubTools;
using testing::TempDir;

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

// Stub tools first on PATH, unit file in a temporary directory.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : stubs_(tmp_.Join("state")), path_(tmp_.Join("bin")) {
    stubs_.InstallInto(tmp_.Join("bin"));
    settings_.unitFilePath = tmp_.Join("tavo-connect.service");
  }

  // Runs a command that prints to a stream; returns its lines and what
  // reached the process's own standard streams.
  std::string run(void (*command)(const Settings&, std::ostream&)) {
    std::ostringstream out;
    shared_ = CaptureStdStreams([&] { command(settings_, out); });
    return out.str();
  }

  TempDir tmp_;
  StubTools stubs_;
  ScopedPath path_;
  Settings settings_;
  Captured shared_;
};

TEST(ServiceContentTest, IsTheFixedUnit) {
  EXPECT_EQ(ServiceContent(kExecutablePath), kUnitText);
  EXPECT_EQ(ServiceContent(kExecutablePath).size(), 186u);
}

TEST_F(ServiceTest, InstallStopsAtTheFirstFailingStep) {
  struct Case {
    std::string failing;  // first argument of the failing systemctl call
    int code;
    std::vector<std::string> calls;
    std::string lastLine;
  };
  const std::string reload = "systemctl daemon-reload";
  const std::string enable = "systemctl enable tavo-connect.service";
  const std::string start = "systemctl start tavo-connect.service";
  const Case cases[] = {
      {"", 0, {reload, enable, start}, "Service installed and started successfully.\n"},
      {"daemon-reload", 1, {reload}, "Failed to reload systemd: exit status 1\n"},
      {"enable", 4, {reload, enable}, "Failed to enable service: exit status 4\n"},
      {"start", 5, {reload, enable, start}, "Failed to start service: exit status 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    if (!c.failing.empty()) stubs.FailWith("systemctl", c.failing, c.code);
    std::filesystem::remove(settings_.unitFilePath);

    std::string out = run(RunInstall);
    EXPECT_EQ(out, "Setting up systemd service...\n" + c.lastLine);
    EXPECT_THAT(stubs.Calls(), ElementsAreArray(c.calls));
    // Quiet mode: nothing systemctl writes reaches the operator.
    EXPECT_THAT(shared_.out, IsEmpty());
    EXPECT_THAT(shared_.err, IsEmpty());
    // The unit file stays whatever later step failed.
    EXPECT_EQ(Slurp(settings_.unitFilePath), ServiceContent(kExecutablePath));
    EXPECT_EQ(testing::ModeOf(settings_.unitFilePath), 0644u);
  }
}

TEST_F(ServiceTest, InstallReplacesAnEditedUnitAndKeepsItsMode) {
  settings_.executablePath = "/opt/tavo/tavo-connect";
  tmp_.Write("tavo-connect.service",
             "[Unit]\nDescription=edited by hand, and much longer " + std::string(300, 'x') + "\n");
  chmod(settings_.unitFilePath.c_str(), 0600);
  EXPECT_EQ(run(RunInstall),
            "Setting up systemd service...\nService installed and started successfully.\n");
  EXPECT_EQ(Slurp(settings_.unitFilePath), ServiceContent("/opt/tavo/tavo-connect"));
  EXPECT_THAT(Slurp(settings_.unitFilePath),
              HasSubstr("ExecStart=/opt/tavo/tavo-connect daemon\n"));
  EXPECT_EQ(testing::ModeOf(settings_.unitFilePath), 0600u);
}

TEST_F(ServiceTest, NewUnitFileModeIsReducedByTheUmask) {
  const mode_t old = umask(027);
  std::string out = run(RunInstall);
  umask(old);
  EXPECT_THAT(out, HasSubstr("Service installed and started successfully.\n"));
  EXPECT_EQ(testing::ModeOf(settings_.unitFilePath), 0640u);
}

TEST_F(ServiceTest, InstallThatCannotWriteTheUnitRunsNoTool) {
  settings_.unitFilePath = tmp_.Join("no-such-dir/tavo-connect.service");
  EXPECT_EQ(run(RunInstall),
            "Setting up systemd service...\n"
            "Failed to write service file (sudo required): open " +
                settings_.unitFilePath + ": no such file or directory\n");
  EXPECT_THAT(stubs_.Calls(), IsEmpty());
}

TEST_F(ServiceTest, InstallWithoutSystemctl) {
  ScopedPath only(tmp_.Join("empty"), true);
  EXPECT_EQ(run(RunInstall),
            "Setting up systemd service...\n"
            "Failed to reload systemd: exec: \"systemctl\": executable file not found in $PATH\n");
}

TEST_F(ServiceTest, UninstallAlwaysReachesItsLastLine) {
  const std::string last =
      "Service removed from systemd. To delete the binary, run 'sudo rm "
      "/usr/local/bin/tavo-connect'.\n";
  const std::vector<std::string> calls = {"systemctl stop tavo-connect.service",
                                          "systemctl disable tavo-connect.service",
                                          "systemctl daemon-reload"};

  // Installed: the unit goes, and failures of systemctl change nothing.
  tmp_.Write("tavo-connect.service", kUnitText);
  stubs_.FailWith("systemctl", "", 1);
  EXPECT_EQ(run(RunUninstall), "Running uninstall...\n" + last);
  EXPECT_FALSE(std::filesystem::exists(settings_.unitFilePath));
  EXPECT_THAT(stubs_.Calls(), ElementsAreArray(calls));
  EXPECT_THAT(shared_.out + shared_.err, IsEmpty());

  // Not installed: no warning.
  EXPECT_EQ(run(RunUninstall), "Running uninstall...\n" + last);

  // A unit that cannot be removed: a warning, and the reload still runs.
  std::filesystem::create_directories(settings_.unitFilePath + "/x");
  EXPECT_EQ(run(RunUninstall),
            "Running uninstall...\nWarning: failed to remove service file: remove " +
                settings_.unitFilePath + ": is a directory\n" + last);
  EXPECT_EQ(stubs_.Calls().back(), "systemctl daemon-reload");
  EXPECT_EQ(stubs_.Calls().size(), 9u);
}

TEST_F(ServiceTest, ControlCommandsAreAttachedAndReportFailureByStatus) {
  struct Case {
    std::function<int()> run;
    std::string call;
    int statusOnFailure;
  };
  const Case cases[] = {
      {RunStart, "systemctl start tavo-connect.service", 1},
      {RunStop, "systemctl stop tavo-connect.service", 1},
      {RunRestart, "systemctl restart tavo-connect.service", 1},
      {RunStatus, "systemctl status tavo-connect.service", 0},
      {RunLogs, "journalctl -u tavo-connect.service -f -n 50", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string tool = c.call.substr(0, c.call.find(' '));
    const std::string args = c.call.substr(tool.size() + 1);
    for (int code : {0, 3}) {
      TempDir state;
      StubTools stubs(state.path());
      stubs.InstallInto(tmp_.Join("bin"));
      stubs.FailWith(tool, "", code);
      int status = -1;
      Captured shared = CaptureStdStreams([&] { status = c.run(); });
      EXPECT_EQ(status, code == 0 ? 0 : c.statusOnFailure);
      EXPECT_THAT(stubs.Calls(), ElementsAre(c.call));
      // Attached: the tool's own output reaches the operator, and nothing else.
      EXPECT_EQ(shared.out, tool + " stdout: " + args + "\n");
      EXPECT_EQ(shared.err, tool + " stderr: " + args + "\n");
    }
  }
}

TEST_F(ServiceTest, ControlCommandsWithoutTheToolPrintNothing) {
  ScopedPath only(tmp_.Join("empty"), true);
  for (auto* command : {RunStart, RunStop, RunRestart, RunLogs}) {
    int status = -1;
    Captured shared = CaptureStdStreams([&] { status = command(); });
    EXPECT_EQ(status, 1);
    EXPECT_THAT(shared.out + shared.err, IsEmpty());
  }
  Captured shared = CaptureStdStreams([] { EXPECT_EQ(RunStatus(), 0); });
  EXPECT_THAT(shared.out + shared.err, Not(HasSubstr("systemctl")));
}

}  // namespace
}  // namespace tavo::service
