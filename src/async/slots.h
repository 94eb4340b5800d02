// A fixed number of slots handed out in turn, without a thread waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "async/cancel.h"
#include "base/result.h"

namespace tavo::async {

class SlotPool;

/// One slot held; returned to its pool when the last copy is destroyed.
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
  void Acquire(const CancelToken& ctx, Granted granted);

  /// Slots in use and requests waiting (for tests and diagnostics).
  std::size_t InUse() const;
  std::size_t Waiting() const;

 private:
  // A waiting request costs this entry and nothing else.
  struct Waiter {
    Granted granted;
    std::stop_token token;
  };
  // One cancellation registration per token seen (the daemon has one).
  struct Registration {
    std::stop_token token;
    std::unique_ptr<OnCancel> onCancel;
  };
  SlotLease lease();
  void release();
  void cancelWaiters(const std::stop_token& token);

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t inUse_ = 0;
  std::deque<Waiter> waiting_;
  std::vector<Registration> registrations_;
};

}  // namespace tavo::async
