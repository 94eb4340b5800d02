/*
 * Turns signs of life from other threads into pings to the service manager. Each round of Tick
 * reads the answer to the ask of an earlier round and only then asks again, so a stalled part
 * shows up one round later. The probes keep what they saw at the last Ask and compare it in
 * Answered.
 */
#include "daemon/watchdog.h"

namespace tavo::daemon {

namespace {

class TimerProbe final : public Liveness {
 public:
  explicit TimerProbe(async::TimerQueue& timers) : timers_(timers) {}
  std::string Name() const override { return "timer and upload workers"; }
  void Ask() override {
    // A new flag for each ask, so a late callback from an earlier one cannot answer this one. The
    // callback shares ownership, so the flag outlives the probe if need be.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    answer_ = answer;
    timer_ = timers_.AfterFunc(async::Duration::zero(), [answer] { answer->store(true); });
  }
  bool Answered() override { return !answer_ || answer_->load(); }

 private:
  async::TimerQueue& timers_;
  std::shared_ptr<std::atomic<bool>> answer_;
  std::shared_ptr<async::Timer> timer_;
};

class EngineProbe final : public Liveness {
 public:
  explicit EngineProbe(upload::HttpEngine& engine) : engine_(engine) {}
  std::string Name() const override { return "HTTP engine"; }
  void Ask() override {
    // Read before Wake, so that the turn it causes counts as the answer: 7 here, 8 in Answered.
    turns_ = engine_.Turns();
    asked_ = engine_.InFlight() > 0;
    if (asked_) engine_.Wake();
  }
  bool Answered() override {
    return !asked_ || engine_.Turns() != turns_ || engine_.InFlight() == 0;
  }

 private:
  upload::HttpEngine& engine_;
  uint64_t turns_ = 0;
  bool asked_ = false;
};

class CopyProbe final : public Liveness {
 public:
  explicit CopyProbe(upload::CopyLane& lane) : lane_(lane) {}
  std::string Name() const override { return "quarantine copies"; }
  void Ask() override {
    moves_ = lane_.Moves();
    // With nothing pending the counter may stand still, so no movement is expected.
    asked_ = lane_.Pending() > 0;
  }
  bool Answered() override { return !asked_ || lane_.Moves() != moves_ || lane_.Pending() == 0; }

 private:
  upload::CopyLane& lane_;
  uint64_t moves_ = 0;
  bool asked_ = false;
};

}  // namespace

std::unique_ptr<Liveness> CopyLiveness(upload::CopyLane& lane) {
  return std::make_unique<CopyProbe>(lane);
}

std::unique_ptr<Liveness> TimerLiveness(async::TimerQueue& timers) {
  return std::make_unique<TimerProbe>(timers);
}

std::unique_ptr<Liveness> EngineLiveness(upload::HttpEngine& engine) {
  return std::make_unique<EngineProbe>(engine);
}

Watchdog::Watchdog(Notifier& notifier, std::chrono::microseconds interval,
                   std::vector<Liveness*> parts, base::Logger& log, Clock::time_point now)
    : notifier_(notifier),
      period_(std::chrono::duration_cast<Clock::duration>(interval) / 2),
      parts_(std::move(parts)),
      askedAt_(parts_.size(), now),
      log_(log),
      due_(now) {}

bool Watchdog::Tick(Clock::time_point now) {
  if (now < due_) return false;
  bool healthy = true;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    Liveness& part = *parts_[i];
    // A part that still owes an answer is not asked again, so askedAt_ keeps the time of the open
    // ask.
    if (part.Answered()) {
      part.Ask();
      askedAt_[i] = now;
    } else if (now - askedAt_[i] >= period_) {
      if (healthy && !warned_) {
        log_.Warn("Watchdog ping withheld", {{"part", part.Name()}});
        warned_ = true;
      }
      healthy = false;
    }
  }
  if (healthy) {
    notifier_.Notify("WATCHDOG=1");
    warned_ = false;
  }
  // Counted from now, not from the old due time: a round due at 30 s but run at 37 s puts the next
  // at 67 s, with a 60 s interval.
  due_ = now + period_;
  return true;
}

}  // namespace tavo::daemon
