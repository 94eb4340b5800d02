#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "async/cancel.h"
#include "async/counter.h"
#include "async/executor.h"
#include "async/slots.h"
#include "async/timer_queue.h"

namespace tavo::async {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Executor, RunsEveryTaskOnItsOwnThreadsAndDrainsOnShutdown) {
  std::atomic<int> ran{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  {
    Executor ex(3);
    EXPECT_EQ(ex.Size(), 3u);
    for (int i = 0; i < 1000; ++i) {
      ex.Post([&] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        ++ran;
      });
    }
    // A task that posts more during the drain: those still run.
    ex.Post([&] { ex.Post([&] { ran += 1000; }); });
  }  // destructor drains and joins
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_FALSE(onCaller.load());
}

TEST(Executor, PostAfterShutdownIsRefused) {
  Executor ex(1);
  ex.Shutdown();
  ex.Shutdown();  // idempotent
  EXPECT_FALSE(ex.Post([] {}));
}

class TimerQueueTest : public ::testing::Test {
 protected:
  Executor ex_{2};
  TimerQueue tq_{ex_};
};

TEST_F(TimerQueueTest, FiresInDeadlineOrderOnExecutorThreads) {
  std::mutex mu;
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id();
  bool onCaller = false;
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard<std::mutex> l(mu);
      if (std::this_thread::get_id() == caller) onCaller = true;
      order.push_back(i);
    };
  };
  auto t3 = tq_.AfterFunc(150ms, record(3));
  auto t1 = tq_.AfterFunc(10ms, record(1));
  auto t2 = tq_.AfterFunc(80ms, record(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(tq_.ArmedCount(), 0u);
}

// A timer given an executor of its own runs there, also when the queue's
// executor is busy, and keeps its Reset and Stop.
TEST_F(TimerQueueTest, ATimerCanRunOnAnotherExecutor) {
  Executor other(1);
  std::promise<std::thread::id> otherThread;
  ASSERT_TRUE(other.Post([&] { otherThread.set_value(std::this_thread::get_id()); }));
  const std::thread::id want = otherThread.get_future().get();
  // Both of the queue's threads are held until the timer has run.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex_.Post([held] { held.wait(); }));
  std::promise<std::thread::id> ran;
  auto t = tq_.AfterFunc(
      10ms, [&] { ran.set_value(std::this_thread::get_id()); }, other);
  EXPECT_TRUE(t->Reset(20ms));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), want);
  release.set_value();
  auto stopped = tq_.AfterFunc(
      30ms, [] { ADD_FAILURE() << "stopped timer ran"; }, other);
  EXPECT_TRUE(stopped->Stop());
  std::this_thread::sleep_for(80ms);
}

TEST_F(TimerQueueTest, StopPreventsRunAndFreesTheEntry) {
  std::atomic<int> ran{0};
  auto t = tq_.AfterFunc(50ms, [&] { ++ran; });
  EXPECT_EQ(tq_.ArmedCount(), 1u);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());  // nothing left to prevent
  EXPECT_EQ(tq_.ArmedCount(), 0u);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(TimerQueueTest, ResetPostponesAndReturnsWhetherActive) {
  std::atomic<int> ran{0};
  auto start = std::chrono::steady_clock::now();
  auto t = tq_.AfterFunc(100ms, [&] { ++ran; });
  // Re-arming repeatedly keeps it from firing (the debouncer's pattern).
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(t->Reset(100ms));
  }
  EXPECT_EQ(ran.load(), 0);
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Fired: inactive; Reset re-arms for one more run.
  EXPECT_FALSE(t->Reset(10ms));
  ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(TimerQueueTest, ResetWhileCallbackRunsSchedulesOneMoreRun) {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::shared_ptr<Timer> t = tq_.AfterFunc(1ms, [&, gate] {
    if (++started == 1) gate.wait();
  });
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  EXPECT_FALSE(t->Reset(1ms));  // the running callback is not active
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  release.set_value();
}

TEST_F(TimerQueueTest, StopBeforeACallbackStartsPreventsIt) {
  // Occupy both workers so that a due timer waits in the executor's queue.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i)
    ex_.Post([&, gate] {
      ++busy;
      gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
  std::atomic<int> ran{0};
  auto t = tq_.AfterFunc(1ms, [&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return tq_.ArmedCount() == 0; }));  // handed over
  EXPECT_TRUE(t->Stop());
  release.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(TimerQueueTest, ManyTimersOneThreadBoundedEntries) {
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < 2000; ++i) timers.push_back(tq_.AfterFunc(10s, [&] { ++ran; }));
  EXPECT_EQ(tq_.ArmedCount(), 2000u);
  for (size_t i = 0; i < timers.size(); i += 2) EXPECT_TRUE(timers[i]->Stop());
  EXPECT_EQ(tq_.ArmedCount(), 1000u);
  for (size_t i = 1; i < timers.size(); i += 2) timers[i]->Reset(1ms);
  ASSERT_TRUE(eventually([&] { return ran.load() == 1000; }));
  EXPECT_EQ(tq_.ArmedCount(), 0u);
}

TEST(TimerQueue, ShutdownDropsArmedTimersAndHandlesStayUsable) {
  Executor ex(1);
  std::atomic<int> ran{0};
  std::shared_ptr<Timer> t;
  {
    TimerQueue tq(ex);
    t = tq.AfterFunc(20ms, [&] { ++ran; });
  }
  EXPECT_FALSE(t->Reset(1ms));
  EXPECT_FALSE(t->Stop());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ran.load(), 0);
}

TEST(Counter, WaitReturnsWhenAllDone) {
  Counter c;
  EXPECT_TRUE(c.WaitFor(0s));
  c.Add(3);
  EXPECT_FALSE(c.WaitFor(10ms));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      std::this_thread::sleep_for(20ms);
      c.Done();
    });
  c.Wait();
  EXPECT_EQ(c.Count(), 0);
  for (auto& t : ts) t.join();
}

TEST(SlotPool, GrantsInOrderWithinTheBoundAndDropsCancelledRequests) {
  SlotPool pool(2);
  CancelSource keep, drop;
  std::vector<SlotLease> held;
  std::vector<std::string> events;
  auto ask = [&](std::string name, const CancelSource& src) {
    pool.Acquire(src.token(), [&, name](base::Result<SlotLease> lease) {
      if (!lease) {
        events.push_back(name + " cancelled: " + lease.error().Message());
        return;
      }
      events.push_back(name + " granted");
      held.push_back(std::move(*lease));
    });
  };
  ask("a", keep);
  ask("b", keep);
  ask("c", drop);
  ask("d", keep);
  ask("e", keep);
  EXPECT_EQ(pool.InUse(), 2u);
  EXPECT_EQ(pool.Waiting(), 3u);
  drop.Cancel();  // c gives up while it waits
  EXPECT_EQ(pool.Waiting(), 2u);
  held.erase(held.begin());  // a's slot goes to d, skipping c
  held.erase(held.begin());  // b's slot goes to e
  EXPECT_EQ(events,
            (std::vector<std::string>{"a granted", "b granted", "c cancelled: context canceled",
                                      "d granted", "e granted"}));
  held.clear();
  EXPECT_EQ(pool.InUse(), 0u);
  // A request whose token already fired while it would wait ends at once.
  ask("f", keep);
  ask("g", keep);
  ask("h", drop);
  EXPECT_EQ(events.back(), "h cancelled: context canceled");
  held.clear();
}

// Requests for several slots (the bytes of records in flight): in order,
// within the bound, a large one at the head holding back later small ones.
TEST(SlotPool, WeightedRequestsKeepTheirOrderAndTheBound) {
  SlotPool pool(10);
  CancelSource keep, dropped;
  std::map<std::string, SlotLease> held;
  std::vector<std::string> events;
  auto ask = [&](std::string name, std::size_t count, const CancelSource& src) {
    pool.Acquire(src.token(), count, [&, name](base::Result<SlotLease> lease) {
      events.push_back(name + (lease ? " granted" : " cancelled"));
      if (lease) held[name] = std::move(*lease);
    });
  };
  // Returns a grant outside the map: the slots it frees go to waiters at once.
  auto release = [&](const std::string& name) {
    SlotLease lease = std::move(held.at(name));
    held.erase(name);
  };
  ask("a", 6, keep);
  ask("b", 6, keep);        // waits: 12 > 10
  ask("c", 1, keep);        // waits behind b, though it would fit
  ask("big", 50, dropped);  // more than the pool: waits for all of it
  EXPECT_EQ(pool.InUse(), 6u);
  EXPECT_EQ(pool.Waiting(), 3u);
  release("a");  // b and c now fit
  EXPECT_EQ(pool.InUse(), 7u);
  dropped.Cancel();
  ask("d", 3, keep);
  release("b");
  release("c");
  release("d");
  ask("e", 50, keep);  // the whole pool, granted at once when it is free
  EXPECT_EQ(pool.InUse(), 10u);
  release("e");
  EXPECT_EQ(events, (std::vector<std::string>{"a granted", "b granted", "c granted",
                                              "big cancelled", "d granted", "e granted"}));
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(SlotPool, ConcurrentAcquireReleaseAndCancelKeepTheBound) {
  SlotPool pool(3);
  Executor ex(4);
  CancelSource src;
  std::atomic<int> inUse{0}, maxInUse{0}, ended{0};
  constexpr int kRequests = 2000;
  for (int i = 0; i < kRequests; ++i) {
    pool.Acquire(src.token(), [&](base::Result<SlotLease> lease) {
      if (!lease) {
        ++ended;
        return;
      }
      int now = ++inUse;
      for (int m = maxInUse; now > m && !maxInUse.compare_exchange_weak(m, now);) {
      }
      ex.Post([&, l = std::move(*lease)]() mutable {
        --inUse;
        l.reset();
        ++ended;
      });
    });
    if (i == kRequests / 2) src.Cancel();
  }
  ASSERT_TRUE(eventually([&] { return ended == kRequests; }));
  EXPECT_LE(maxInUse, 3);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(Cancel, TokensSeeCancellationAndCallbacksRunOnce) {
  CancelToken never;
  EXPECT_FALSE(never.cancelled());
  EXPECT_EQ(never.Err().Message(), "context canceled");

  CancelSource src;
  CancelToken tok = src.token();
  CancelToken copy = tok;
  std::atomic<int> calls{0};
  OnCancel cb(tok.stop_token(), [&] { ++calls; });
  EXPECT_FALSE(copy.cancelled());
  std::thread other([&] { src.Cancel(); });
  other.join();
  src.Cancel();
  EXPECT_TRUE(tok.cancelled());
  EXPECT_TRUE(copy.cancelled());
  EXPECT_EQ(calls.load(), 1);
  // Registered after cancellation: runs at once.
  OnCancel late(copy.stop_token(), [&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(tok.Err().Message(), "context canceled");
}

}  // namespace
}  // namespace tavo::async
