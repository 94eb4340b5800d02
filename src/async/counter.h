// A counter with a wait for zero (a wait group).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavo::async {

/// Counts work in progress. Thread safety: all methods, any thread.
class Counter {
 public:
  /// Adds `n` (may be negative). The count must never go below zero.
  void Add(int64_t n = 1);
  /// Add(-1).
  void Done() { Add(-1); }
  /// Blocks until the count is zero (returns at once when it is).
  void Wait();
  /// Like Wait, but gives up after `timeout`; returns whether zero was reached.
  bool WaitFor(std::chrono::steady_clock::duration timeout);
  /// The current count.
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace tavo::async
