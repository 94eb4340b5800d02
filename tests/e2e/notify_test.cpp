// `tavo-connect daemon` under a service manager that listens: the real
// executable with NOTIFY_SOCKET (and WATCHDOG_USEC) naming a socket the
// test reads, as systemd runs it with Type=notify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon_run.h"
#include "support/http_server.h"
#include "support/notify_socket.h"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// READY=1 comes once the daemon watches (a record written at once is sent),
// with the first status line; the status line follows what was sent, the
// watchdog is pinged, and the shutdown begins with STOPPING=1.
TEST(NotifyE2E, ReadyOnceWatchingThenStatusPingsAndStopping) {
  DaemonRun run;
  TestHttpServer server;
  run.Configure(server.Url());
  NotifySocket manager(run.box.Work("notify"));
  run.box.SetEnv("NOTIFY_SOCKET", manager.address());
  run.box.SetEnv("WATCHDOG_USEC", "2000000");
  auto proc = run.box.Start({"daemon"});
  std::vector<std::string> got = manager.ReceiveUntil("READY=1", 20s);
  ASSERT_FALSE(got.empty()) << proc->Output();
  // Nothing before READY (no ping either: the loop has not turned yet).
  ASSERT_EQ(got.size(), 1u) << got.front();
  EXPECT_THAT(got.back(), StartsWith("READY=1\nSTATUS=Watching 2 directories; none sent since "));
  EXPECT_THAT(proc->Output(), HasSubstr("msg=\"File watcher started\" dir=" + run.jsonDir +
                                        " dir=" + run.pdfDir + "\n"));

  WriteFile(run.jsonDir + "/right-after-ready.json",
            "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand\"}");
  ASSERT_TRUE(server.WaitForRequests(1, 15s)) << proc->Output();
  got = manager.ReceiveUntil("STATUS=", 15s);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), StartsWith("STATUS=Watching 2 directories; 1 sent since "));
  EXPECT_THAT(got.back(), HasSubstr(", last "));
  int pings = 0;
  for (const auto& m : manager.ReceiveUntil("no such message", 3s)) pings += m == "WATCHDOG=1";
  EXPECT_GE(pings, 2);  // every second

  proc->Signal(SIGTERM);
  got = manager.ReceiveUntil("STOPPING=1", 15s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "STOPPING=1");
  RunResult r = proc->Wait(30s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("msg=\"All uploads finished. Exiting.\"\n"));
}

}  // namespace
}  // namespace tavo::testing
