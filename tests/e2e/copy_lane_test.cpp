// A quarantine copy on slow storage beside the rest of the daemon: the real
// executable under a listening service manager, its copy thread alone slowed
// (a CPU share of a fraction of a percent, as a busy CPU and a slow SD card
// make it) and then stopped outright (frozen), through the kernel's control
// groups. A slow copy holds back no small record and keeps the watchdog
// fed; a copy that stopped writing withholds the pings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_run.h"
#include "support/http_server.h"
#include "support/notify_socket.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A control group of the cgroup v1 hierarchy `controller`, made for this
// test and removed after it; threads are moved in one by one (v1 groups
// take single threads).
class ThreadGroup {
 public:
  explicit ThreadGroup(const std::string& controller)
      : root_("/sys/fs/cgroup/" + controller),
        dir_(root_ + "/tavo-e2e-" + std::to_string(getpid())) {
    std::error_code ec;
    made_ = fs::create_directory(dir_, ec) && !ec;
  }
  ~ThreadGroup() {
    if (!made_) return;
    for (const std::string& tid : tasks()) put(root_ + "/tasks", tid);
    std::error_code ec;
    for (int i = 0; i < 50 && !fs::remove(dir_, ec); ++i) std::this_thread::sleep_for(20ms);
  }
  bool usable() const { return made_; }
  bool Set(const std::string& file, const std::string& value) const {
    return put(dir_ + "/" + file, value);
  }
  bool Move(int tid) const { return put(dir_ + "/tasks", std::to_string(tid)); }
  // Back to the hierarchy's root (no limit).
  bool MoveOut(int tid) const { return put(root_ + "/tasks", std::to_string(tid)); }

 private:
  static bool put(const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::vector<std::string> tasks() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/tasks");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string root_, dir_;
  bool made_ = false;
};

// The thread of process `pid` named `name` (prctl), or 0.
int threadNamed(int pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return std::stoi(t.path().filename().string());
  }
  return 0;
}

// The watchdog pings among the messages that come within `d`, or as soon
// as `enough` came.
int pingsWithin(NotifySocket& manager, std::chrono::milliseconds d, int enough = 1000) {
  int pings = 0;
  for (auto end = std::chrono::steady_clock::now() + d; pings < enough;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto m = manager.Receive(left);
    pings += m && *m == "WATCHDOG=1";
  }
  return pings;
}

TEST(CopyLaneE2E, ASlowCopyHoldsNothingBackAndAStuckOneWithholdsThePings) {
  ThreadGroup slow("cpu"), stuck("freezer");
  if (!slow.usable() || !stuck.usable()) {
    GTEST_SKIP() << "no writable cgroup v1 cpu and freezer hierarchies under /sys/fs/cgroup";
  }
  // 1 ms of CPU every 500 ms: a copy of 64 MiB takes many seconds, and
  // writes a piece at least every second.
  ASSERT_TRUE(slow.Set("cpu.cfs_period_us", "500000"));
  ASSERT_TRUE(slow.Set("cpu.cfs_quota_us", "1000"));

  DaemonRun run;
  TestHttpServer api;
  api.SetBodyLimit(4096);
  api.SetHandler([](const RecordedRequest& r) {
    // The PDF is refused for good (a copy for a person), records accepted.
    return r.path.find("/pdf") != std::string::npos ? Reply::With(400, "bad document")
                                                    : Reply::With(200, "ok");
  });
  run.Configure(api.Url());
  NotifySocket manager(run.box.Work("notify"));
  run.box.SetEnv("NOTIFY_SOCKET", manager.address());
  run.box.SetEnv("WATCHDOG_USEC", "4000000");  // a ping every 2 s, withheld after 2 s
  auto proc = run.box.Start({"daemon"});
  ASSERT_FALSE(manager.ReceiveUntil("READY=1", 20s).empty()) << proc->Output();
  const int copier = threadNamed(proc->pid(), "tavo-copy");
  ASSERT_NE(copier, 0) << "the daemon names its copy thread";
  ASSERT_TRUE(slow.Move(copier));

  constexpr std::size_t kScan = 64 << 20;
  {
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('A' + i % 23);
    std::ofstream out(run.pdfDir + "/scan.pdf", std::ios::binary);
    for (std::size_t n = 0; n < kScan; n += piece.size()) out << piece;
  }
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Server rejected upload, no retry\"", 30s))
      << proc->Output();

  // While the copy crawls: a record arrives as soon as it settled, and the
  // pings keep coming.
  const auto written = std::chrono::steady_clock::now();
  WriteFile(run.jsonDir + "/small.json", "{\"caseheadword\":\"small\"}");
  ASSERT_TRUE(api.WaitForRequests(2, 15s)) << proc->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - written, 6s);  // the 2 s debounce and a margin
  EXPECT_EQ(pingsWithin(manager, 6s, 2), 2);
  ASSERT_THAT(proc->Output(), Not(HasSubstr("msg=\"Copied failed file to quarantine\"")))
      << "the copy was meant to be slow; it ended already";

  // A copy that writes nothing for longer than the watchdog allows is a
  // hang: the pings stop, with one WARN naming the copies.
  ASSERT_TRUE(stuck.Move(copier));
  ASSERT_TRUE(stuck.Set("freezer.state", "FROZEN"));
  EXPECT_TRUE(proc->WaitForOutput("msg=\"Watchdog ping withheld\" part=\"quarantine copies\"", 10s))
      << proc->Output();
  manager.ReceiveUntil("no such message", 2500ms);  // the pings before the stall
  EXPECT_EQ(pingsWithin(manager, 3s), 0);

  // Free again, at full speed: the copy ends, and the pings come back.
  ASSERT_TRUE(stuck.Set("freezer.state", "THAWED"));
  ASSERT_TRUE(stuck.MoveOut(copier));
  ASSERT_TRUE(slow.MoveOut(copier));
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Copied failed file to quarantine\"", 60s))
      << proc->Output();
  EXPECT_EQ(pingsWithin(manager, 6s, 2), 2);
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(proc->CountOutput("msg=\"Watchdog ping withheld\""), 1) << r.out;
  EXPECT_EQ(fs::file_size(run.quarantine + "/" +
                          fs::directory_iterator(run.quarantine)->path().filename().string()),
            kScan);
}

}  // namespace
}  // namespace tavo::testing
