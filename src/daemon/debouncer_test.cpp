/*
 * Exercises Debouncer on the real clock and real worker threads, so checks give lower bounds or
 * bounded waits, not exact times. The fixture's handler records path and time under mu_, wakes
 * WaitCalls through cv_, then runs a test's own handler if there is one. Tests send events through
 * Handle, wait for a call count, and sleep past the delay where the absence of a call has to be
 * shown. Promises hold a handler call or a worker in place where the outcome depends on what Stop
 * or Handle meets.
 */
#include "daemon/debouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/executor.h"
#include "async/timer_queue.h"
#include "support/captured_log.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDelay = 300ms;

// A debouncer on real timers with a recording handler and a recording log.
class DebouncerTest : public ::testing::Test {
 protected:
  struct Call {
    std::string path;
    Clock::time_point at;
  };

  // Recording comes before `extra`, so a call that blocks inside `extra` is already visible to
  // WaitCalls.
  void Make(Debouncer::Handler extra = nullptr) {
    deb_ = NewDebouncer(
        queue_, kDelay,
        [this, extra](const std::string& path) {
          {
            std::lock_guard lock(mu_);
            calls_.push_back({path, Clock::now()});
          }
          cv_.notify_all();
          if (extra) extra(path);
        },
        log_.logger());
  }

  // Waits (bounded) until `n` handler calls happened; returns them.
  std::vector<Call> WaitCalls(size_t n, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    // On timeout this holds fewer than `n` calls, so callers check the size themselves.
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Lines() { return log_.Raw(); }

  // Destruction runs in reverse order: deb_ goes before the queue and executor it refers to, and
  // the members its handler touches go last.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  testing::CapturedLog log_{[] { return std::chrono::system_clock::time_point{}; }};
  async::Executor executor_{3};
  async::TimerQueue queue_{executor_};
  std::shared_ptr<Debouncer> deb_;
};

// Matches a whole log line, which works because log_ has a clock fixed at the default time_point.
std::string triggered(const std::string& path) {
  return "time=" + base::FormatLogTime({}) +
         " level=INFO msg=\"Debouncer: File event triggered\" file=" + path + "\n";
}

TEST_F(DebouncerTest, BurstBecomesOneCallAfterTheLastEvent) {
  Make();
  // Create then writes, closer together than the delay.
  deb_->Handle({"/d/a.json", Create});
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(kDelay / 10);
    deb_->Handle({"/d/a.json", Write});
  }
  auto last = Clock::now();
  auto calls = WaitCalls(1);
  std::this_thread::sleep_for(kDelay * 2);  // room for a wrong second call
  calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/d/a.json");
  // Nine steps of 30 ms end near 270 ms, so a timer left at the first event's deadline would fire
  // about 30 ms after the last write and fail here.
  EXPECT_GE(calls[0].at - last, kDelay);
  EXPECT_EQ(Lines(), std::vector<std::string>{triggered("/d/a.json")});
}

TEST_F(DebouncerTest, PathsAreIndependentAndOnlyCreateOrWriteCount) {
  Make();
  deb_->Handle({"/d/a.json", Write});
  deb_->Handle({"/d/b.json", Create | Chmod});
  // Adding 0u gives the list the single element type its deduction needs.
  for (uint32_t op : {0u + Remove, 0u + Rename, 0u + Chmod, Rename | Chmod})
    deb_->Handle({"/d/c.json", op});
  WaitCalls(2);
  std::this_thread::sleep_for(kDelay * 2);
  auto calls = Calls();
  std::vector<std::string> paths;
  for (const auto& c : calls) paths.push_back(c.path);
  // Workers may finish in either order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/a.json", "/d/b.json"}));
  // A quiet path starts a new burst.
  deb_->Handle({"/d/a.json", Write});
  EXPECT_EQ(WaitCalls(3).size(), 3u);
}

TEST_F(DebouncerTest, StopDropsPendingTimersAndLaterEvents) {
  Make();
  deb_->Handle({"/d/a.json", Create});
  deb_->Handle({"/d/b.json", Write});
  // Leaves two entries for b.json in order_ but one in due_, so Stop reports the path once.
  deb_->Handle({"/d/b.json", Write});
  std::vector<std::string> pending = deb_->Stop();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"/d/a.json", "/d/b.json"}));
  deb_->Handle({"/d/c.json", Create});
  EXPECT_TRUE(deb_->Stop().empty());  // nothing is pending twice
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(queue_.ArmedCount(), 0u);
}

TEST_F(DebouncerTest, StopWaitsForTheRunningHandlerCall) {
  std::promise<void> entered, release;
  // The handler is stored in a std::function and must be copyable, hence a shared future.
  auto released = release.get_future().share();
  Make([&, released](const std::string&) {
    entered.set_value();
    released.wait();
  });
  deb_->Handle({"/d/slow.pdf", Create});
  // From here the path has left due_ and queued_ and counts in inflight_, so Stop waits for it
  // instead of returning it.
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return deb_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kDelay), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().empty());  // the running call was no longer pending
}

TEST_F(DebouncerTest, FiredCallbackThatHasNotStartedNeverRunsAfterStop) {
  // A one-thread executor kept busy: the due callback waits in its queue.
  async::Executor busy(1);
  async::TimerQueue queue(busy);
  std::promise<void> blockerIn, unblock;
  busy.Post([&, f = unblock.get_future().share()] {
    blockerIn.set_value();
    f.wait();
  });
  // The only worker must be occupied before the event is sent, or the timer callback could run.
  blockerIn.get_future().wait();
  int calls = 0;
  auto deb = NewDebouncer(
      queue, 10ms, [&](const std::string&) { ++calls; }, log_.logger());
  deb->Handle({"/d/a.json", Create});
  std::this_thread::sleep_for(100ms);  // due and handed to the executor
  // onTimer itself is what waits behind the blocker, so Stop finds the path in due_, not in
  // queued_.
  EXPECT_EQ(deb->Stop(), (std::vector<std::string>{"/d/a.json"}));  // still pending
  unblock.set_value();
  busy.Shutdown();  // runs everything still queued
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DebouncerTest, EventDuringARunningCallGetsALaterCallOfItsOwn) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> n{0};
  Make([&, released](const std::string&) {
    // Only the first call may block: a second set_value would throw, and the second call has to
    // finish.
    if (n++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  deb_->Handle({"/d/a.json", Write});
  entered.get_future().wait();
  deb_->Handle({"/d/a.json", Write});  // while the first call runs
  auto calls = WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);  // overlapping calls for one path
  release.set_value();
  // Waits for the handler calls to return before the locals they reference go away.
  deb_->Stop();
}

// A burst of many paths costs one timer, not one per path, and their calls
// still run on several executor threads at once.
TEST_F(DebouncerTest, ManyPathsShareOneTimerAndTheWorkers) {
  std::mutex threadsMu;
  std::set<std::thread::id> threads;
  Make([&](const std::string&) {
    std::lock_guard lock(threadsMu);
    threads.insert(std::this_thread::get_id());
  });
  constexpr int kPaths = 5000;
  for (int i = 0; i < kPaths; ++i) deb_->Handle({"/d/" + std::to_string(i) + ".json", Create});
  // Re-arms 2500 of the 5000 paths, leaving 2500 outdated entries in order_ that onTimer must skip
  // without a call.
  for (int i = 0; i < kPaths; i += 2) deb_->Handle({"/d/" + std::to_string(i) + ".json", Write});
  EXPECT_EQ(queue_.ArmedCount(), 1u);
  auto calls = WaitCalls(kPaths, 20s);
  std::this_thread::sleep_for(kDelay * 2);  // room for a wrong second call
  calls = Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPaths));
  std::set<std::string> paths;
  for (const auto& c : calls) paths.insert(c.path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(kPaths));
  std::lock_guard lock(threadsMu);
  EXPECT_GT(threads.size(), 1u);
  // onTimer re-arms only while order_ has entries, so an emptied queue leaves no timer.
  EXPECT_EQ(queue_.ArmedCount(), 0u);
}

TEST_F(DebouncerTest, DestroyingTheDebouncerEndsItsTimers) {
  Make();
  deb_->Handle({"/d/a.json", Create});
  // Drops the last owner without Stop: the destructor stops the timer, and a callback that still
  // ran would fail to lock its weak reference.
  deb_.reset();
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(queue_.ArmedCount(), 0u);
}

}  // namespace
}  // namespace tavo::daemon
