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

SlotLease SlotPool::lease(std::size_t count) {
  return SlotLease(this, [count](void* p) { static_cast<SlotPool*>(p)->release(count); });
}

void SlotPool::Acquire(const CancelToken& ctx, std::size_t count, Granted granted) {
  count = std::clamp<std::size_t>(count, 1, size_);
  enum { Grant, Refuse, Queued } outcome;
  bool registerToken = false;
  {
    std::lock_guard lock(mu_);
    if (inUse_ + count <= size_ && waiting_.empty()) {
      inUse_ += count;
      outcome = Grant;
    } else if (ctx.cancelled()) {
      outcome = Refuse;
    } else {
      // Tested and queued under the lock that the cancellation callback
      // takes, so a waiter is never queued after its token's callback ran.
      outcome = Queued;
      waiting_.push_back({std::move(granted), ctx.stop_token(), count});
      registerToken =
          ctx.stop_token().stop_possible() &&
          std::none_of(registrations_.begin(), registrations_.end(),
                       [&](const Registration& r) { return r.token == ctx.stop_token(); });
      if (registerToken) registrations_.push_back({ctx.stop_token(), nullptr});
    }
  }
  if (outcome == Grant) return granted(lease(count));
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
  std::vector<std::pair<Granted, std::size_t>> granted;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(waiting_.begin(), waiting_.end(),
                                      [&](const Waiter& w) { return !(w.token == token); });
    for (auto it = keep; it != waiting_.end(); ++it) cancelled.push_back(std::move(it->granted));
    waiting_.erase(keep, waiting_.end());
    // A large request that left the head may have held back smaller ones.
    granted = takeFitting();
  }
  for (auto& g : cancelled) g(CancelToken(token).Err());
  for (auto& [g, count] : granted) g(lease(count));
}

std::vector<std::pair<SlotPool::Granted, std::size_t>> SlotPool::takeFitting() {
  std::vector<std::pair<Granted, std::size_t>> fitting;
  while (!waiting_.empty() && inUse_ + waiting_.front().count <= size_) {
    inUse_ += waiting_.front().count;
    fitting.emplace_back(std::move(waiting_.front().granted), waiting_.front().count);
    waiting_.pop_front();
  }
  return fitting;
}

void SlotPool::release(std::size_t count) {
  std::vector<std::pair<Granted, std::size_t>> granted;
  {
    std::lock_guard lock(mu_);
    inUse_ -= count;
    granted = takeFitting();
  }
  for (auto& [g, n] : granted) g(lease(n));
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
