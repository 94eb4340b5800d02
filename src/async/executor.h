// A small fixed pool of worker threads that runs short tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::async {

/// Runs posted tasks on a fixed number of threads, in posting order (several
/// at a time). The thread count never changes after construction.
///
/// Tasks must be short and must not block waiting for another task of the
/// same executor (the pool is small; that would deadlock). Waiting belongs to
/// timers (TimerQueue) and to the HTTP engine, not to executor threads.
///
/// Thread safety: every method may be called from any thread, including from
/// inside a task.
class Executor {
 public:
  /// Starts `threads` workers (at least one), named `name` (at most 15
  /// characters: what `ps -L` and a debugger show).
  explicit Executor(std::size_t threads = 4, std::string name = "tavo-worker");
  /// Shutdown().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  /// Queues `task`. Returns false (and drops the task) only once Shutdown()
  /// has finished draining; tasks posted by running tasks during the drain
  /// still run.
  bool Post(std::function<void()> task);

  /// Runs every queued task (and those they post) to its end, then joins the
  /// workers. Idempotent. Must not be called from a task of this executor.
  void Shutdown();

  /// Number of worker threads.
  std::size_t Size() const { return workers_.size(); }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool closed_ = false;
  std::size_t running_ = 0;
  std::vector<std::thread> workers_;
  std::once_flag joined_;
};

/// Names the calling thread (cut to 15 characters, the kernel's limit).
void NameThisThread(const std::string& name);

}  // namespace tavo::async
