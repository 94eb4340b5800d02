#include "async/executor.h"

#include <sys/prctl.h>

namespace tavo::async {

void NameThisThread(const std::string& name) {
  // PR_SET_NAME takes at most 16 bytes with the terminating zero.
  const std::string cut = name.substr(0, 15);
  ::prctl(PR_SET_NAME, cut.c_str(), 0, 0, 0);
}

Executor::Executor(std::size_t threads, std::string name) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, name] {
      NameThisThread(name);
      work();
    });
  }
}

Executor::~Executor() { Shutdown(); }

bool Executor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void Executor::Shutdown() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  });
}

void Executor::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // With stopping_ set and one task still running, idle workers keep waiting, because that task
    // may post another.
    cv_.wait(lock, [this] { return !queue_.empty() || (stopping_ && running_ == 0); });
    if (queue_.empty()) {
      // Stopping, nothing queued and nothing running that could post more.
      closed_ = true;
      cv_.notify_all();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock too
    lock.lock();
    --running_;
    if (stopping_ && running_ == 0 && queue_.empty()) cv_.notify_all();
  }
}

}  // namespace tavo::async
