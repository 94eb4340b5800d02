// A fixed number of slots handed out in turn, without a thread waiting: the
// requests on the wire (one slot each), or the bytes that records in flight
// may hold (one slot a byte).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "async/cancel.h"
#include "base/result.h"

namespace tavo::async {

class SlotPool;

/// The slots of one grant; returned to their pool when the last copy is
/// destroyed.
using SlotLease = std::shared_ptr<void>;

/// Hands out at most `size` slots at a time, in the order they were asked
/// for. A request that finds no free slot costs one small queue entry until
/// a slot is returned; no thread waits.
///
/// Thread safety: all methods, any thread. The pool must outlive every lease
/// and every pending request (the owner destroys it after all work ended).
/// Callers share a few cancellation tokens (the daemon has one): the pool
/// keeps one registration per token for its whole life.
class SlotPool {
 public:
  explicit SlotPool(std::size_t size);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  using Granted = std::function<void(base::Result<SlotLease>)>;

  /// Calls `granted` exactly once: with a lease as soon as a slot is free
  /// (at once on this thread when one is, else on the thread that returns
  /// one), or with `ctx`'s error when the token fires first (on the
  /// cancelling thread). Keep `granted` short: hand work to an Executor.
  void Acquire(const CancelToken& ctx, Granted granted) { Acquire(ctx, 1, std::move(granted)); }

  /// The same for `count` slots at once, granted when that many are free.
  /// Grants keep the order of the requests: a large request at the head
  /// holds back smaller ones behind it, so none waits forever. A request
  /// for more than the pool's size is granted (as the whole pool) once
  /// every slot is free.
  void Acquire(const CancelToken& ctx, std::size_t count, Granted granted);

  /// Slots in use and requests waiting (for tests and diagnostics).
  std::size_t InUse() const;
  std::size_t Waiting() const;

 private:
  // A waiting request costs this entry and nothing else.
  struct Waiter {
    Granted granted;
    std::stop_token token;
    std::size_t count;
  };
  // One cancellation registration per token seen (the daemon has one).
  struct Registration {
    std::stop_token token;
    std::unique_ptr<OnCancel> onCancel;
  };
  SlotLease lease(std::size_t count);
  void release(std::size_t count);
  // Takes the slots of the waiters at the head that now fit; the caller
  // grants them without the lock.
  std::vector<std::pair<Granted, std::size_t>> takeFitting();
  void cancelWaiters(const std::stop_token& token);

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t inUse_ = 0;
  std::deque<Waiter> waiting_;
  std::vector<Registration> registrations_;
};

}  // namespace tavo::async
