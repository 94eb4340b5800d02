#include "async/slots.h"

#include <algorithm>
#include <atomic>
#include <optional>

namespace tavo::async {

struct SlotPool::Waiter {
  Granted granted;
  // Set by whichever of grant and cancellation comes first.
  std::atomic<bool> claimed{false};
  std::optional<OnCancel> onCancel;
};

SlotPool::SlotPool(std::size_t size) : size_(std::max<std::size_t>(1, size)) {}

SlotPool::~SlotPool() = default;

SlotLease SlotPool::lease() {
  return SlotLease(this, [](void* p) { static_cast<SlotPool*>(p)->release(); });
}

void SlotPool::Acquire(const CancelToken& ctx, Granted granted) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (inUse_ < size_ && live_ == 0) {
      ++inUse_;
      w.reset();
    } else {
      w->granted = std::move(granted);
      waiting_.push_back(w);
      ++live_;
    }
  }
  if (!w) return granted(lease());
  // Registered outside the lock: it runs at once when already cancelled. A
  // cancelled request stays in the queue, claimed, until release() drops it:
  // the registration must not be destroyed from inside its own callback.
  Waiter* raw = w.get();
  CancelToken token = ctx;
  w->onCancel.emplace(ctx.stop_token(), [this, raw, token] {
    if (raw->claimed.exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      --live_;
    }
    Granted g = std::move(raw->granted);
    g(token.Err());
  });
}

void SlotPool::release() {
  for (;;) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --inUse_;
        return;
      }
      // The slot passes straight to the next waiter; inUse_ stays.
      next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next->claimed.exchange(true)) continue;  // cancelled meanwhile
      --live_;
    }
    // The cancellation registration stays until the last owner of the
    // waiter lets go: Acquire may still be making it, and destroying it
    // waits for a callback running elsewhere, which only finds it claimed.
    Granted g = std::move(next->granted);
    g(lease());
    return;
  }
}

std::size_t SlotPool::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

std::size_t SlotPool::Waiting() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace tavo::async
