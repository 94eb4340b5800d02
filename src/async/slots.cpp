#include "async/slots.h"

#include <algorithm>
#include <utility>

namespace tavo::async {

SlotPool::SlotPool(std::size_t size) : size_(std::max<std::size_t>(1, size)) {}

SlotPool::~SlotPool() {
  std::vector<Registration> regs;
  {
    std::lock_guard lock(mu_);
    regs.swap(registrations_);
  }
  // Destroyed without the lock: a callback running elsewhere takes it.
  regs.clear();
}

SlotLease SlotPool::lease() {
  return SlotLease(this, [](void* p) { static_cast<SlotPool*>(p)->release(); });
}

void SlotPool::Acquire(const CancelToken& ctx, Granted granted) {
  enum { Grant, Refuse, Queued } outcome;
  bool registerToken = false;
  {
    std::lock_guard lock(mu_);
    if (inUse_ < size_ && waiting_.empty()) {
      ++inUse_;
      outcome = Grant;
    } else if (ctx.cancelled()) {
      outcome = Refuse;
    } else {
      // Tested and queued under the lock that the cancellation callback
      // takes, so a waiter is never queued after its token's callback ran.
      outcome = Queued;
      waiting_.push_back({std::move(granted), ctx.stop_token()});
      registerToken = ctx.stop_token().stop_possible() &&
                      std::none_of(registrations_.begin(), registrations_.end(),
                                   [&](const Registration& r) { return r.token == ctx.stop_token(); });
      if (registerToken) registrations_.push_back({ctx.stop_token(), nullptr});
    }
  }
  if (outcome == Grant) return granted(lease());
  if (outcome == Refuse) return granted(ctx.Err());
  if (!registerToken) return;
  // One registration per token, made outside the lock: when the token has
  // fired meanwhile, the callback runs here at once and takes the lock.
  std::stop_token token = ctx.stop_token();
  auto reg = std::make_unique<OnCancel>(token, [this, token] { cancelWaiters(token); });
  std::lock_guard lock(mu_);
  for (auto& r : registrations_) {
    if (r.token == token && !r.onCancel) {
      r.onCancel = std::move(reg);
      break;
    }
  }
}

void SlotPool::cancelWaiters(const std::stop_token& token) {
  std::vector<Granted> cancelled;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(waiting_.begin(), waiting_.end(),
                                      [&](const Waiter& w) { return !(w.token == token); });
    for (auto it = keep; it != waiting_.end(); ++it) cancelled.push_back(std::move(it->granted));
    waiting_.erase(keep, waiting_.end());
  }
  for (auto& g : cancelled) g(CancelToken(token).Err());
}

void SlotPool::release() {
  Granted next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --inUse_;
      return;
    }
    // The slot passes straight to the next waiter; inUse_ stays.
    next = std::move(waiting_.front().granted);
    waiting_.pop_front();
  }
  next(lease());
}

std::size_t SlotPool::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

std::size_t SlotPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tavo::async
