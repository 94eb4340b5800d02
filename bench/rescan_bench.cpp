// The daemon's two loops over every file of a watched directory, timed on
// the real file system: the rescan after lost events (how long in all, and
// the longest the event loop waits between two reads of the notifier), and
// the shutdown's records for files still settling.
//
//   rescan_bench <entries>      (built and run by bench/overflow_bench.sh)
//
// Makes <entries> *.json files in a temporary directory, all changed after
// the start, so that each is handed to the debouncer and is still pending at
// the shutdown; the records go to a pipe drained by a thread, like the
// journal's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "async/executor.h"
#include "async/timer_queue.h"
#include "daemon/daemon.h"
#include "daemon/rescan.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
  char tmpl[] = "/tmp/tavo-rescan-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const daemon::FileTime start = daemon::FileClockNow();
  for (long i = 0; i < entries; ++i) {
    std::string name = dir + "/incident-" + std::to_string(i) + ".json";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "{}", 2) != 2 || close(fd) != 0) {
      std::perror(name.c_str());
      return 1;
    }
  }

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  std::fflush(stdout);
  int terminal = dup(STDOUT_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  close(pipeFds[1]);
  long lines = 0;
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
      lines += std::count(buf, buf + n, '\n');
  });

  async::Executor executor(3);
  async::TimerQueue timers(executor);
  std::vector<daemon::WatchedDir> watches{daemon::newWatchedDir(
      timers, std::chrono::hours(1), dir, ".json", [](const std::string&) {})};
  daemon::Rescan rescan(watches, daemon::SystemDirLister(), start);
  auto t0 = Clock::now();
  rescan.Begin();
  Clock::duration longest{};
  int steps = 0;
  for (bool more = true; more; ++steps) {
    auto s = Clock::now();
    more = rescan.Step(daemon::RescanStep);
    longest = std::max(longest, Clock::now() - s);
  }
  auto rescanned = Clock::now() - t0;

  t0 = Clock::now();
  std::vector<std::string> pending = watches[0].debouncer->Stop();
  daemon::reportPending(watches[0], pending, "context canceled");
  auto reported = Clock::now() - t0;

  std::fflush(stdout);
  dup2(terminal, STDOUT_FILENO);
  close(terminal);
  drain.join();
  std::printf(
      "rescan:                 %ld entries in %.0f ms, %d steps of %zu, longest step "
      "%.2f ms\n",
      entries, ms(rescanned), steps, daemon::RescanStep, ms(longest));
  std::printf("pending at shutdown:    %zu records in %.0f ms (%ld lines written)\n",
              pending.size(), ms(reported), lines);
  std::filesystem::remove_all(dir);
  // One "Rescanning ..." record, then one per pending file.
  bool ok = static_cast<long>(pending.size()) == entries && lines == 1 + entries;
  return ok ? 0 : 1;
}
