/*
 * Counts outstanding work under one mutex and wakes all waiters when it reaches zero.
 */
#include "async/counter.h"

#include <cassert>

namespace tavo::async {

void Counter::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ == 0) cv_.notify_all();
}

void Counter::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

// A count already at zero gives true even with a zero timeout; false means it was still nonzero at
// expiry.
bool Counter::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

int64_t Counter::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace tavo::async
