// Per-directory debouncing: a burst of create and write events for one path
// becomes one handler call once the path has been quiet for `delay`.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/counter.h"
#include "async/timer_queue.h"
#include "base/log.h"
#include "daemon/watcher.h"

namespace tavo::daemon {

/// Keeps one deadline per path and calls the handler with the path on a
/// thread of its executor (see NewDebouncer) once the deadline has passed. Keys on
/// the event's path text exactly as delivered. The delay is the same for
/// every path, so deadlines come due in the order they were set: one queue
/// of them and one timer for its head serve any number of paths, about 150
/// bytes a path beside its text. Paths that come due together are handed to
/// the executor in small batches, so handler calls still run side by side.
///
/// Every event accepted by Handle is followed, `delay` or more later, by at
/// least one handler call for its path unless Stop comes first. A handler may
/// see repeated calls for one path, and overlapping calls when a call takes
/// longer than `delay`.
///
/// Threads: Handle and Stop: any thread (the event loop, and the redelivery
/// when it hands over a file written while the daemon was not watching); a
/// Handle after Stop does nothing. Handler calls run without the
/// debouncer's mutex held.
/// Made by NewDebouncer and shared by reference; timer callbacks hold only a
/// weak reference, so destroying the last owner ends pending timers.
class Debouncer : public std::enable_shared_from_this<Debouncer> {
 public:
  using Handler = std::function<void(const std::string& path)>;

  /// Takes an event for its path: events with neither Create nor Write are
  /// ignored, and so is everything after Stop. A new path gets a timer
  /// (DEBUG "Debouncer: new timer"); a pending one is re-armed to fire
  /// `delay` from now (DEBUG "Debouncer: reset timer"). Never waits for a
  /// handler call.
  void Handle(const FileEvent& event);

  /// Stops the debouncer for good: pending timers never fire, later events
  /// are dropped, callbacks waiting to start return without calling the
  /// handler. Returns when no handler call is running any more, with the
  /// paths whose timers were still pending (their latest events will never
  /// reach the handler), in no particular order; empty when called again.
  /// REQUIRES: not called from a handler call of this debouncer.
  std::vector<std::string> Stop();

  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

 private:
  friend std::shared_ptr<Debouncer> NewDebouncer(async::TimerQueue&, async::Duration, Handler,
                                                 base::Logger&, async::Executor*);
  Debouncer(async::TimerQueue& queue, async::Duration delay, Handler handler, base::Logger& log,
            async::Executor& runOn)
      : queue_(queue), runOn_(runOn), delay_(delay), handler_(std::move(handler)), log_(log) {}
  using Clock = std::chrono::steady_clock;
  using Batch = std::vector<std::string>;

  // The timer's callback: hands the paths now due to the executor.
  void onTimer();
  void runBatch(const std::shared_ptr<Batch>& batch);

  async::TimerQueue& queue_;
  async::Executor& runOn_;  // the timer's callback and the handler calls
  const async::Duration delay_;
  const Handler handler_;
  base::Logger& log_;

  std::mutex mu_;  // guards everything below but inflight_
  // Each pending path and when it settles.
  std::unordered_map<std::string, Clock::time_point> due_;
  // The deadlines in the order they were set, which is the order they come
  // due; an entry whose path has a later deadline since is skipped. The key
  // a pointer points to outlives its entries here: a path's entry in due_
  // goes only when its latest deadline, the last of its entries, is taken.
  std::deque<std::pair<Clock::time_point, const std::string*>> order_;
  std::shared_ptr<async::Timer> timer_;  // for the head of order_
  // Handed to the executor and not started yet; still pending for Stop.
  std::vector<std::shared_ptr<Batch>> queued_;
  // Paths of a running batch that Stop kept from their handler call.
  std::vector<std::string> leftover_;
  bool stopped_ = false;
  async::Counter inflight_;  // handler calls in progress or about to start
};

/// A new, active debouncer with no timers. Its timers run on `queue`; the
/// timer's callback and the handler run on `runOn`, or on the queue's
/// executor when that is null.
/// REQUIRES: `queue`, the executor and `log` outlive the debouncer's
/// timers, i.e. until Stop has returned or the debouncer is destroyed.
std::shared_ptr<Debouncer> NewDebouncer(async::TimerQueue& queue, async::Duration delay,
                                        Debouncer::Handler handler,
                                        base::Logger& log = base::ProcessLog(),
                                        async::Executor* runOn = nullptr);

}  // namespace tavo::daemon
