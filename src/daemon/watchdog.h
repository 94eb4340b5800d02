// The service manager's watchdog: the daemon pings it only while it is
// healthy, so that a daemon that hangs is killed and started again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/timer_queue.h"
#include "base/log.h"
#include "daemon/notifier.h"
#include "upload/copy_lane.h"
#include "upload/http_engine.h"

namespace tavo::daemon {

/// A thread (or pool) of the daemon that the watchdog asks for a sign of
/// life. Answering tells only that the thread turns: a long upload, a long
/// hash or a long outage never keep one from answering.
///
/// Threads: the event loop's task only.
class Liveness {
 public:
  virtual ~Liveness() = default;
  /// Named in the log when it stops answering.
  virtual std::string Name() const = 0;
  /// Asks for a sign of life; never blocks.
  virtual void Ask() = 0;
  /// Whether the last Ask has been answered (true before the first).
  virtual bool Answered() = 0;
};

/// The timer thread and the upload workers: a timer due at once whose
/// callback, run by a worker, answers.
std::unique_ptr<Liveness> TimerLiveness(async::TimerQueue& timers);

/// The HTTP engine's thread: woken, it goes round its loop once; an engine
/// with nothing in flight has nothing to do and needs no waking.
std::unique_ptr<Liveness> EngineLiveness(upload::HttpEngine& engine);

/// The quarantine copies' lane: a copy in progress answers as long as it
/// writes (a copy of a large file to slow storage takes its time, and is
/// no hang); one that has written nothing since the last ask, with copies
/// pending, has not answered. An idle lane has nothing to answer.
std::unique_ptr<Liveness> CopyLiveness(upload::CopyLane& lane);

/// Sends "WATCHDOG=1" every `interval`/2 from the event loop (its Tick),
/// as long as every part answered its last ask: a loop that stops turning,
/// or a part that has not answered for `interval`/2, stops the pings, and
/// the manager kills the daemon `interval` after the last one. The first
/// part that stops answering gets one WARN "Watchdog ping withheld"
/// (`part`) in the log.
///
/// Threads: the event loop's task only. REQUIRES: `notifier`, `parts` and
/// `log` outlive it.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(Notifier& notifier, std::chrono::microseconds interval, std::vector<Liveness*> parts,
           base::Logger& log, Clock::time_point now = Clock::now());

  /// When Tick is due next.
  Clock::time_point Due() const { return due_; }

  /// Checks the parts and pings once Due has come; returns whether it did
  /// its round (due or not, it is cheap to call on every turn of the loop).
  bool Tick(Clock::time_point now = Clock::now());

 private:
  Notifier& notifier_;
  const Clock::duration period_;  // between pings: half the manager's interval
  std::vector<Liveness*> parts_;
  std::vector<Clock::time_point> askedAt_;
  base::Logger& log_;
  Clock::time_point due_;
  bool warned_ = false;
};

}  // namespace tavo::daemon
