// A fixed number of slots handed out in turn, without a thread waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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
  struct Waiter;
  SlotLease lease();
  void release();

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t inUse_ = 0;
  std::size_t live_ = 0;  // waiting_ entries not yet claimed
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace tavo::async
