// The back-off waits of many uploads, served by one timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "async/cancel.h"
#include "async/timer_queue.h"

namespace tavo::upload {

/// What waits in the Backoffs. Each wait ends with one call: waitDue when its
/// delay is over, or waitCancelled when its token fires first.
class BackoffWaiter {
 public:
  virtual ~BackoffWaiter() = default;
  /// The token whose cancellation ends the wait at once.
  virtual std::stop_token waitToken() const = 0;
  /// The delay is over. Called on the timer queue's executor.
  virtual void waitDue() = 0;
  /// The token fired while the waiter was in its delay or queued (see
  /// Backoffs::queue). Called on the thread that cancelled, or in
  /// Backoffs::add when the token had fired already.
  virtual void waitCancelled() = 0;
};

/// Waits of one length come due in the order they began, so one queue per
/// lane (the caller's attempt number: one delay each) keeps them in order,
/// and one timer serves the earliest of their heads. A waiting upload costs
/// an entry here (its due time and a weak reference), not a timer and a
/// cancellation registration of its own; a token ends all of its waits at
/// once with one registration.
///
/// The Backoffs hold waiters weakly: one that is gone by its time is skipped.
/// Thread safety: every method may be called from any thread, and from the
/// waiters' calls.
class Backoffs : public std::enable_shared_from_this<Backoffs> {
 public:
  using Clock = std::chrono::steady_clock;

  /// REQUIRES: `timers` outlives this object.
  explicit Backoffs(async::TimerQueue& timers) : timers_(timers) {}
  ~Backoffs();
  Backoffs(const Backoffs&) = delete;
  Backoffs& operator=(const Backoffs&) = delete;

  /// `waiter` waits `delay` in `lane`. A lane's waits are expected to have
  /// one delay: a shorter one behind a longer one comes due with it.
  void add(const std::shared_ptr<BackoffWaiter>& waiter, int lane, Clock::duration delay);
  /// A waiter left its delay: it came due, or ended early (its entry stays
  /// until its time). Once no waiter is in its delay, the entries go and the
  /// timer stops.
  void left();

  /// `waiter` is past its delay and waits for something else: its token
  /// must still reach it. Until forget.
  void queue(const std::shared_ptr<BackoffWaiter>& waiter);
  void forget(BackoffWaiter* waiter);

 private:
  struct Waiting {
    Clock::time_point due;
    std::weak_ptr<BackoffWaiter> waiter;
  };
  struct Registration {
    std::stop_token token;
    std::unique_ptr<async::OnCancel> onCancel;
  };

  // REQUIRES: mu_ held.
  void arm(Clock::time_point due);
  void fire();
  void cancelAll(const std::stop_token& token);

  async::TimerQueue& timers_;
  std::mutex mu_;
  std::vector<std::deque<Waiting>> lanes_;
  std::unordered_map<BackoffWaiter*, std::weak_ptr<BackoffWaiter>> queued_;
  std::shared_ptr<async::Timer> timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  std::size_t live_ = 0;  // waiters in their delay
  std::vector<Registration> registrations_;
};

}  // namespace tavo::upload
