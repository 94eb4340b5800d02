// One daemon at a time: a second `tavo-connect daemon` started beside the
// running one (the same machine: the same /etc and /var/lib) ends at once
// with status 1 and leaves the running one alone; a daemon that was killed
// leaves no lock behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/daemon_run.h"
#include "support/http_server.h"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string kIncident =
    "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand\",\"casetime\":"
    "\"2024-01-31T14:25:01+01:00\"}";

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OneDaemonE2E, SecondDaemonEndsAtOnceAndTheFirstKeepsDelivering) {
  TestHttpServer server;
  DaemonRun run;
  run.Configure(server.Url());
  auto first = run.Start();
  ASSERT_THAT(first->Output(), HasSubstr("msg=\"File watcher started\"")) << first->Output();
  const std::string firstPid = std::to_string(first->pid());

  const auto began = Clock::now();
  auto second = run.box.StartBeside(*first, {"daemon"});
  RunResult r = second->Wait(20s);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(LogRecords(r.out),
              ElementsAre("level=INFO msg=\"Starting tavo-connect daemon\"",
                          "level=ERROR msg=\"Another tavo-connect daemon is running\" pid=" +
                              firstPid + " lock=/var/lib/tavo-connect/daemon.lock"));
  EXPECT_EQ(contentOf(run.box.VarLibFile("tavo-connect/daemon.lock")), firstPid + "\n");

  // The first goes on as if nothing happened.
  WriteFile(run.jsonDir + "/a.json", kIncident);
  ASSERT_TRUE(DaemonRun::WaitCount(*first, "msg=\"Upload finished\"", 1)) << first->Output();
  EXPECT_EQ(server.Requests().size(), 1u);
  RunResult end = DaemonRun::Stop(*first, SIGTERM);
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_THAT(end.out, HasSubstr("msg=\"All uploads finished. Exiting.\""));
  // The second probed no directory of the first's: nothing of it reached
  // the first's watch (2 s of debounce have passed for a.json since).
  EXPECT_THAT(end.out, Not(HasSubstr(".tavo-connect-write-test-")));
  EXPECT_THAT(end.out, Not(HasSubstr("Another tavo-connect daemon")));

  // A daemon killed outright leaves its pid in the file, and no lock.
  auto killed = run.Start();
  ASSERT_THAT(killed->Output(), HasSubstr("msg=\"File watcher started\"")) << killed->Output();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(20s).signal, SIGKILL);
  EXPECT_EQ(contentOf(run.box.VarLibFile("tavo-connect/daemon.lock")),
            std::to_string(killed->pid()) + "\n");
  auto next = run.Start();
  EXPECT_THAT(next->Output(), HasSubstr("msg=\"File watcher started\"")) << next->Output();
  RunResult stopped = DaemonRun::Stop(*next, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
}

}  // namespace
}  // namespace tavo::testing
