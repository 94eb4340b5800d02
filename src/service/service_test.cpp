#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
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

// The calls without the looks at the service's state ("systemctl show ...").
std::vector<std::string> withoutShows(const std::vector<std::string>& calls) {
  std::vector<std::string> rest;
  for (const std::string& c : calls) {
    if (c.rfind("systemctl show ", 0) != 0) rest.push_back(c);
  }
  return rest;
}

size_t showCount(const std::vector<std::string>& calls) {
  return calls.size() - withoutShows(calls).size();
}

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
    settings_.dropInPath = tmp_.Join("tavo-connect.service.d/10-tavo-connect.conf");
    settings_.startSettle = std::chrono::milliseconds(300);
    settings_.startTimeout = std::chrono::seconds(3);
    settings_.startPoll = std::chrono::milliseconds(20);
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
  tmp_.Write("tavo-connect", "installed");  // no hint on placing it
  settings_.executablePath = tmp_.Join("tavo-connect");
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
    EXPECT_THAT(withoutShows(stubs.Calls()), ElementsAreArray(c.calls));
    // The state is looked at after the start, whether systemctl accepted
    // it or not (it tells why the start failed), and never before.
    if (c.failing.empty() || c.failing == "start") {
      EXPECT_GE(showCount(stubs.Calls()), 1u);
      EXPECT_EQ(stubs.Calls().back(),
                "systemctl show tavo-connect.service --property=ActiveState,SubState,Result,"
                "ExecMainCode,ExecMainStatus,ExecMainPID,NRestarts");
    } else {
      EXPECT_EQ(showCount(stubs.Calls()), 0u);
    }
    // Quiet mode: nothing systemctl writes reaches the operator.
    EXPECT_THAT(shared_.out, IsEmpty());
    EXPECT_THAT(shared_.err, IsEmpty());
    // The unit file stays whatever later step failed.
    EXPECT_EQ(Slurp(settings_.unitFilePath), ServiceContent(settings_.executablePath));
    EXPECT_EQ(testing::ModeOf(settings_.unitFilePath), 0644u);
  }
}

// `install` reports success only for a service that systemd shows running,
// as the same process, for the settle time; anything else is reported with
// systemd's view of it.
TEST_F(ServiceTest, InstallTellsWhetherTheServiceKeepsRunning) {
  tmp_.Write("tavo-connect", "installed");
  settings_.executablePath = tmp_.Join("tavo-connect");
  struct Case {
    std::string name;
    std::string show;         // empty: a service that keeps running
    std::string line;         // the last line; a trailing '*' matches any rest
    bool startFails = false;  // systemctl start fails: the daemon ended before it watched
  };
  const std::string failed = "Failed to start service: ";
  const Case cases[] = {
      {"keeps running", "", "Service installed and started successfully."},
      {"exits and is restarted",
       "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=1\nExecMainPID=0\nNRestarts=3\n",
       failed + "activating (auto-restart), result exit-code, exit status 1, restarted 3 times"},
      {"ends before it watches",
       "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=1\nExecMainPID=0\nNRestarts=0\n",
       failed + "activating (auto-restart), result exit-code, exit status 1", true},
      {"cannot be executed",
       "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
       "ExecMainStatus=203\nExecMainPID=0\nNRestarts=1\n",
       failed + "activating (auto-restart), result exit-code, exit status 203, restarted 1 time"},
      {"gave up after a signal",
       "ActiveState=failed\nSubState=failed\nResult=signal\nExecMainCode=2\nExecMainStatus=9\n"
       "ExecMainPID=0\nNRestarts=5\n",
       failed + "failed (failed), result signal, signal: SIGKILL, restarted 5 times"},
      {"stopped", "ActiveState=inactive\nSubState=dead\nResult=success\n",
       failed + "inactive (dead), result success"},
      {"restarted between any two looks",
       "ActiveState=active\nSubState=running\nResult=success\nExecMainPID=77\nNRestarts=@N@\n",
       failed + "active (running), result success, restarted *"},
      {"never gets going", "ActiveState=activating\nSubState=start\nResult=success\n",
       failed + "activating (start), result success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    StubTools stubs(state.path());
    stubs.InstallInto(tmp_.Join("bin"));
    if (!c.show.empty()) stubs.ShowState(c.show);
    if (c.startFails) stubs.FailWith("systemctl", "start", 1);
    const auto start = std::chrono::steady_clock::now();
    std::string out = run(RunInstall);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string head = "Setting up systemd service...\n";
    if (c.line.back() == '*') {
      const std::string prefix = head + c.line.substr(0, c.line.size() - 1);
      EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
    } else {
      EXPECT_EQ(out, head + c.line + "\n");
    }
    EXPECT_THAT(shared_.out + shared_.err, IsEmpty());
    if (c.show.empty()) {
      EXPECT_GE(took, settings_.startSettle);
    }
    if (c.name.rfind("never", 0) == 0 || c.name.rfind("restarted", 0) == 0) {
      EXPECT_GE(took, settings_.startTimeout);  // waited for it as long as allowed
    }
    EXPECT_LT(took, settings_.startTimeout + std::chrono::seconds(10));
  }
}

TEST_F(ServiceTest, InstallThatCannotReadTheStateSaysSo) {
  stubs_.FailWith("systemctl", "show", 1);
  tmp_.Write("tavo-connect", "installed");
  settings_.executablePath = tmp_.Join("tavo-connect");
  EXPECT_EQ(run(RunInstall),
            "Setting up systemd service...\n"
            "Failed to start service: could not read the service's state: exit status 1\n");
}

// Without the executable where the unit expects it, the failure line says
// so and how to put it there.
TEST_F(ServiceTest, InstallNamesAMissingExecutable) {
  settings_.executablePath = tmp_.Join("bin-dir/tavo-connect");
  stubs_.ShowState(
      "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainCode=1\n"
      "ExecMainStatus=203\nNRestarts=2\n");
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(run(RunInstall),
            "Setting up systemd service...\n"
            "Failed to start service: activating (auto-restart), result exit-code, exit status "
            "203, restarted 2 times; " +
                settings_.executablePath +
                " does not exist: put this executable there with 'sudo install -m 0755 " +
                std::string(self) + " " + settings_.executablePath + "' and run install again\n");
}

// The drop-in: written 0644 whatever the umask, replaced as a whole, and
// removed by uninstall together with its directory when that is empty.
TEST_F(ServiceTest, DropInIsWrittenAndRemoved) {
  const std::string dir = tmp_.Join("tavo-connect.service.d");
  const mode_t old = umask(077);
  std::string out = run(RunInstall);
  umask(old);
  EXPECT_THAT(out, HasSubstr("Service installed and started successfully.\n"));
  EXPECT_EQ(Slurp(settings_.dropInPath), DropInContent());
  EXPECT_EQ(testing::ModeOf(settings_.dropInPath), 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind

  // An edited drop-in is replaced.
  tmp_.Write("tavo-connect.service.d/10-tavo-connect.conf", "[Service]\nRestart=no\n");
  (void)run(RunInstall);
  EXPECT_EQ(Slurp(settings_.dropInPath), DropInContent());

  // Another drop-in of the operator's keeps the directory.
  tmp_.Write("tavo-connect.service.d/20-local.conf", "[Service]\nNice=5\n");
  EXPECT_THAT(run(RunUninstall), Not(HasSubstr("Warning")));
  EXPECT_FALSE(std::filesystem::exists(settings_.dropInPath));
  EXPECT_TRUE(std::filesystem::exists(dir + "/20-local.conf"));

  std::filesystem::remove(dir + "/20-local.conf");
  (void)run(RunInstall);
  EXPECT_THAT(run(RunUninstall), Not(HasSubstr("Warning")));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(settings_.unitFilePath));
}

// The drop-in lifts the start limit in [Unit], spaces the restarts, and
// makes the service one that tells systemd how it is.
TEST(DropInContentTest, KeepsRestartingAndSandboxes) {
  const std::string text = DropInContent();
  const size_t unit = text.find("[Unit]\n");
  const size_t service = text.find("[Service]\n");
  ASSERT_NE(unit, std::string::npos);
  ASSERT_NE(service, std::string::npos);
  ASSERT_LT(unit, service);
  const std::string unitPart = text.substr(unit, service - unit);
  const std::string servicePart = text.substr(service);
  EXPECT_THAT(unitPart, HasSubstr("\nStartLimitIntervalSec=0\n"));
  EXPECT_THAT(servicePart, HasSubstr("\nRestartSec=5\n"));
  // systemd waits for the daemon to say it watches, takes its status line
  // from the main process only, and restarts it when the pings stop.
  for (const char* line : {"Type=notify", "NotifyAccess=main", "WatchdogSec=60",
                           "ExecReload=/bin/sh -c \"kill -HUP ${MAINPID}\""}) {
    EXPECT_THAT(servicePart, HasSubstr(std::string("\n") + line + "\n"));
  }
  for (const char* line : {"NoNewPrivileges=yes", "ProtectSystem=full", "PrivateTmp=yes",
                           "SystemCallFilter=@system-service", "SystemCallArchitectures=native",
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"}) {
    EXPECT_THAT(servicePart, HasSubstr(std::string("\n") + line + "\n"));
  }
  // /home stays reachable and writable, and the modes of what the daemon
  // creates stay its own.
  EXPECT_THAT(text, Not(HasSubstr("ProtectHome")));
  EXPECT_THAT(text, Not(HasSubstr("UMask")));
  EXPECT_THAT(text, Not(HasSubstr("Restart=")));  // the unit's Restart=always stays
  EXPECT_EQ(text.back(), '\n');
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
  EXPECT_THAT(shared_.out + shared_.err, IsEmpty());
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
