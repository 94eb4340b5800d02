// The watchdog's pings (to a socket the test makes): only while every part
// answers, never from a loop that stopped turning, and a long request is
// not a hang.
#include "daemon/watchdog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "async/executor.h"
#include "support/captured_log.h"
#include "support/notify_socket.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::NotifySocket;
using Clock = Watchdog::Clock;

class FakePart : public Liveness {
 public:
  std::string Name() const override { return "fake part"; }
  void Ask() override {
    ++asks;
    answered_ = !stuck;
  }
  bool Answered() override { return answered_ || !stuck; }
  bool stuck = false;
  int asks = 0;

 private:
  bool answered_ = true;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    auto n = NewSocketNotifier(manager_.address());
    EXPECT_TRUE(n.ok());
    notifier_ = std::move(*n);
  }
  // Whether a ping came (and nothing else).
  bool Pinged() {
    auto m = manager_.Receive(200ms);
    if (m) {
      EXPECT_EQ(*m, "WATCHDOG=1");
    }
    return m.has_value();
  }

  NotifySocket manager_{"@tavo-watchdog-test-" + std::to_string(getpid())};
  std::unique_ptr<Notifier> notifier_;
  CapturedLog log_;
};

// Rounds every half interval; a part that has not answered for that long
// withholds the pings (one WARN) until it answers again.
TEST_F(WatchdogTest, PingsEveryHalfIntervalWhileEveryPartAnswers) {
  FakePart a, b;
  const Clock::time_point t0 = Clock::now();
  Watchdog dog(*notifier_, 60s, {&a, &b}, log_.logger(), t0);
  EXPECT_EQ(dog.Due(), t0);
  EXPECT_TRUE(dog.Tick(t0));
  EXPECT_TRUE(Pinged());
  EXPECT_EQ(dog.Due(), t0 + 30s);
  EXPECT_FALSE(dog.Tick(t0 + 29s));  // not due: nothing
  EXPECT_FALSE(Pinged());
  b.stuck = true;
  EXPECT_TRUE(dog.Tick(t0 + 30s));  // asked now: may answer until the next round
  EXPECT_TRUE(Pinged());
  EXPECT_TRUE(dog.Tick(t0 + 60s));
  EXPECT_FALSE(Pinged());
  EXPECT_TRUE(dog.Tick(t0 + 90s));
  EXPECT_FALSE(Pinged());
  b.stuck = false;
  EXPECT_TRUE(dog.Tick(t0 + 120s));
  EXPECT_TRUE(Pinged());
  EXPECT_EQ(a.asks, 5);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "level=WARN msg=\"Watchdog ping withheld\" part=\"fake part\""});
}

// The timer thread and the workers answer through a timer; workers that are
// all held up stop the pings, and they come again once a worker is free.
TEST_F(WatchdogTest, WorkersHeldUpStopThePings) {
  async::Executor executor(1);
  async::TimerQueue timers(executor);
  auto part = TimerLiveness(timers);
  Watchdog dog(*notifier_, 400ms, {part.get()}, log_.logger());
  auto tickFor = [&](std::chrono::milliseconds d) {
    int pings = 0;
    for (auto end = Clock::now() + d; Clock::now() < end;) {
      std::this_thread::sleep_until(dog.Due());
      dog.Tick();
      while (manager_.Receive(0ms)) ++pings;
    }
    return pings;
  };
  EXPECT_GE(tickFor(1s), 3);
  std::promise<void> release;
  auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
  executor.Post([held] { held->wait(); });
  tickFor(300ms);  // the last ping before the stall may still come
  EXPECT_EQ(tickFor(1s), 0);
  release.set_value();
  EXPECT_GE(tickFor(1s), 2);
}

// A request that waits long for its answer keeps the engine turning: it
// answers the watchdog; an idle engine is not even woken.
TEST_F(WatchdogTest, AnEngineWaitingForASlowAnswerIsNotHung) {
  // A server that accepts connections (the kernel does) and never answers.
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  upload::HttpEngine engine;
  auto part = EngineLiveness(engine);
  std::this_thread::sleep_for(100ms);  // its thread has started and sleeps
  const uint64_t idleTurns = engine.Turns();
  part->Ask();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(part->Answered());
  EXPECT_EQ(engine.Turns(), idleTurns);  // not woken

  async::CancelSource cancel;
  std::promise<void> done;
  engine.Do({"PUT", url, {}, upload::MemoryBody("x")}, cancel.token(),
            [&done](base::Result<upload::HttpResponse>) { done.set_value(); });
  for (int round = 0; round < 3; ++round) {
    part->Ask();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(part->Answered()) << round;
  }
  EXPECT_EQ(engine.InFlight(), 1u);  // still waiting for its answer
  cancel.Cancel();
  done.get_future().wait();
  close(srv);
}

// A copy answers while it writes, however long it takes; one that stops
// writing, with copies pending, does not; an idle lane always does.
TEST_F(WatchdogTest, ACopyThatWritesIsNotHungOneThatStopsIs) {
  upload::CopyLane lane;
  auto part = CopyLiveness(lane);
  part->Ask();
  EXPECT_TRUE(part->Answered());  // idle

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> writing{true};
  ASSERT_TRUE(lane.Post([&] {
    while (released.wait_for(10ms) != std::future_status::ready) {
      if (writing.load()) lane.Progress().fetch_add(4096);
    }
  }));
  ASSERT_TRUE(lane.Post([] {}));  // queued behind it: the lane is busy
  for (int round = 0; round < 3; ++round) {
    part->Ask();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(part->Answered()) << round;
  }
  writing = false;
  std::this_thread::sleep_for(50ms);  // a piece under way when it stopped
  part->Ask();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(part->Answered());
  release.set_value();
  lane.Shutdown();
  EXPECT_TRUE(part->Answered());
  EXPECT_EQ(lane.Pending(), 0u);
}

}  // namespace
}  // namespace tavo::daemon
