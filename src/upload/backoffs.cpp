/*
 * Keeps back-off waits in per-lane queues and serves their heads with one shared timer. add files
 * a wait and arms the timer if it is now the earliest; fire hands out what has come due and arms
 * again for the next head. A token's cancellation takes the other way out, through cancelAll,
 * which also reaches the waiters in queued_. Both collect strong references under mu_ and call the
 * waiters after releasing it, so a waiter may call back in.
 */
#include "upload/backoffs.h"

#include <algorithm>
#include <utility>

namespace tavo::upload {

Backoffs::~Backoffs() {
  std::shared_ptr<async::Timer> timer;
  std::vector<Registration> regs;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
    regs.swap(registrations_);
  }
  // The registrations go outside the lock: ending one waits for its
  // callback, which takes the lock.
  if (timer) timer->Stop();
}

void Backoffs::add(const std::shared_ptr<BackoffWaiter>& waiter, int lane, Clock::duration delay) {
  const std::stop_token token = waiter->waitToken();
  bool registerToken = false;
  {
    std::lock_guard lock(mu_);
    if (lanes_.size() <= static_cast<size_t>(lane)) lanes_.resize(lane + 1);
    const auto due = Clock::now() + delay;
    lanes_[lane].push_back({due, waiter});
    ++live_;
    // An armed timer moves only to an earlier time: with 100 ms pending, a 400 ms wait leaves it
    // alone, and fire finds that wait later.
    if (due < armedFor_) arm(due);
    registerToken = token.stop_possible() &&
                    std::none_of(registrations_.begin(), registrations_.end(),
                                 [&](const Registration& r) { return r.token == token; });
    // The empty slot claims the token before the lock is released, so a concurrent add with the
    // same token makes no second registration.
    if (registerToken) registrations_.push_back({token, nullptr});
  }
  if (!registerToken) return;
  // Made outside the lock: a token that has fired runs it here at once.
  std::weak_ptr<Backoffs> weak = weak_from_this();
  auto reg = std::make_unique<async::OnCancel>(token, [weak, token] {
    if (auto self = weak.lock()) self->cancelAll(token);
  });
  std::lock_guard lock(mu_);
  for (auto& r : registrations_) {
    if (r.token == token && !r.onCancel) r.onCancel = std::move(reg);
  }
}

void Backoffs::left() {
  std::shared_ptr<async::Timer> stop;
  {
    std::lock_guard lock(mu_);
    // Needs exactly one call per add, as neither fire nor cancelAll lowers live_; an extra call at
    // zero would wrap the unsigned count.
    if (--live_ > 0) return;
    lanes_.clear();
    armedFor_ = Clock::time_point::max();
    stop = timer_;
  }
  if (stop) stop->Stop();
}

void Backoffs::queue(const std::shared_ptr<BackoffWaiter>& waiter) {
  std::lock_guard lock(mu_);
  queued_[waiter.get()] = waiter;
}

void Backoffs::forget(BackoffWaiter* waiter) {
  std::lock_guard lock(mu_);
  queued_.erase(waiter);
}

void Backoffs::arm(Clock::time_point due) {
  armedFor_ = due;
  auto delay = std::max(Clock::duration::zero(), due - Clock::now());
  if (timer_) {
    timer_->Reset(delay);
    return;
  }
  std::weak_ptr<Backoffs> weak = weak_from_this();
  timer_ = timers_.AfterFunc(delay, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void Backoffs::fire() {
  std::vector<std::shared_ptr<BackoffWaiter>> due;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // With heads due at 100, 250 and 400 ms and now at 100, the first is popped and next becomes
    // 250.
    auto next = Clock::time_point::max();
    for (auto& lane : lanes_) {
      while (!lane.empty() && lane.front().due <= now) {
        if (auto waiter = lane.front().waiter.lock()) due.push_back(std::move(waiter));
        lane.pop_front();
      }
      if (!lane.empty()) next = std::min(next, lane.front().due);
    }
    armedFor_ = Clock::time_point::max();
    if (next != Clock::time_point::max()) arm(next);
  }
  for (auto& waiter : due) waiter->waitDue();
}

void Backoffs::cancelAll(const std::stop_token& token) {
  std::vector<std::shared_ptr<BackoffWaiter>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& lane : lanes_) {
      // Rebuilding the lane keeps the survivors in order, which fire relies on when it looks only
      // at the front.
      std::deque<Waiting> keep;
      for (auto& w : lane) {
        auto waiter = w.waiter.lock();
        if (!waiter) continue;
        if (waiter->waitToken() == token) {
          ended.push_back(std::move(waiter));
        } else {
          keep.push_back(std::move(w));
        }
      }
      lane.swap(keep);
    }
    for (auto& [ptr, weak] : queued_) {
      if (auto waiter = weak.lock(); waiter && waiter->waitToken() == token) {
        ended.push_back(std::move(waiter));
      }
    }
  }
  for (auto& waiter : ended) waiter->waitCancelled();
}

}  // namespace tavo::upload
