// One-shot timers served by a single thread; callbacks run on an Executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "async/executor.h"

namespace tavo::async {

using Duration = std::chrono::steady_clock::duration;

class TimerQueue;

/// A one-shot timer made by TimerQueue::AfterFunc. Each expiry hands the
/// timer's callback to the executor once; the callback never runs on the timer
/// thread.
///
/// "Active" means: armed and not yet due, or due and handed to the executor
/// but not yet started. A callback that has started is no longer active.
///
/// Thread safety: every method may be called from any thread, including from
/// the timer's own callback. Handles may outlive their TimerQueue; after the
/// queue has shut down, Reset and Stop do nothing and return false.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  /// Re-arms the timer to expire `d` from now. Returns whether it was active
  /// (an active run is replaced, not added). If the callback has already
  /// started, it runs to its end and one more run is scheduled.
  bool Reset(Duration d);

  /// Deactivates the timer: a callback that has not started never runs.
  /// Returns whether this prevented a run. Does not wait for a callback that
  /// is already running.
  bool Stop();

 private:
  friend class TimerQueue;
  struct State;
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  Timer(std::shared_ptr<State> state, std::function<void()> fn, Executor* runOn)
      : state_(std::move(state)), fn_(std::move(fn)), runOn_(runOn) {}
  void runIfCurrent(uint64_t dispatch);

  std::shared_ptr<State> state_;
  const std::function<void()> fn_;
  Executor* const runOn_;  // where the callback is posted
  // Guarded by state_->mu.
  bool armed_ = false;
  Key key_{};
  bool dispatched_ = false;
  uint64_t dispatchSeq_ = 0;
};

/// Serves any number of timers with ONE thread that sleeps until the earliest
/// deadline (steady clock); no polling. Stopped timers are removed at once, so
/// memory is bounded by the number of active timers.
///
/// REQUIRES: `executor` outlives this queue.
class TimerQueue {
 public:
  explicit TimerQueue(Executor& executor);
  /// Shutdown().
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  /// A new timer that expires `d` from now and then posts `callback` to the
  /// executor. After Shutdown() the timer is returned inactive and never fires.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> callback);
  /// The same, with the callback posted to `runOn` instead of the queue's
  /// executor. REQUIRES: `runOn` outlives this queue.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> callback, Executor& runOn);

  /// Stops the thread. Armed timers are dropped without running; callbacks
  /// already handed to the executor are unaffected. Idempotent.
  void Shutdown();

  /// Number of armed timers (for tests of memory bounds).
  std::size_t ArmedCount() const;

  /// The executor the callbacks run on.
  Executor& executor() const;

 private:
  void loop();

  std::shared_ptr<Timer::State> state_;
  std::thread thread_;
};

}  // namespace tavo::async
