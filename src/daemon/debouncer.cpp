#include "daemon/debouncer.h"

#include <algorithm>

namespace tavo::daemon {
namespace {

// Paths handed to the executor in one task: few enough that the workers
// share a large burst, enough that a burst costs few tasks.
constexpr std::size_t kBatch = 64;

}  // namespace

std::shared_ptr<Debouncer> NewDebouncer(async::TimerQueue& queue, async::Duration delay,
                                        Debouncer::Handler handler, base::Logger& log,
                                        async::Executor* runOn) {
  return std::shared_ptr<Debouncer>(new Debouncer(queue, delay, std::move(handler), log,
                                                  runOn != nullptr ? *runOn : queue.executor()));
}

Debouncer::~Debouncer() {
  if (timer_) timer_->Stop();
}

void Debouncer::Handle(const FileEvent& event) {
  if (!event.Has(Create | Write)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const Clock::time_point when = Clock::now() + delay_;
  auto [it, fresh] = due_.try_emplace(event.path, when);
  if (fresh) {
    log_.Debug("Debouncer: new timer", {{"file", event.path}});
  } else {
    it->second = when;
    log_.Debug("Debouncer: reset timer", {{"file", event.path}});
  }
  order_.emplace_back(when, &it->first);
  if (order_.size() > 1) return;  // the timer is set for an earlier deadline
  if (timer_) {
    // If the callback has already started, this schedules one more run.
    timer_->Reset(delay_);
    return;
  }
  std::weak_ptr<Debouncer> self = weak_from_this();
  timer_ = queue_.AfterFunc(
      delay_,
      [self] {
        if (auto d = self.lock()) d->onTimer();
      },
      runOn_);
}

void Debouncer::onTimer() {
  std::vector<std::shared_ptr<Batch>> batches;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const Clock::time_point now = Clock::now();
    while (!order_.empty() && order_.front().first <= now) {
      const auto [when, key] = order_.front();
      order_.pop_front();
      auto it = due_.find(*key);
      if (it == due_.end() || it->second != when) continue;  // set again later
      if (batches.empty() || batches.back()->size() == kBatch) {
        batches.push_back(std::make_shared<Batch>());
      }
      batches.back()->push_back(std::move(due_.extract(it).key()));
    }
    if (!order_.empty()) timer_->Reset(order_.front().first - now);
    queued_.insert(queued_.end(), batches.begin(), batches.end());
  }
  std::weak_ptr<Debouncer> self = weak_from_this();
  for (auto& batch : batches) {
    // A batch the executor refuses (it is shutting down) stays queued, so
    // Stop reports its paths as pending.
    runOn_.Post([self, batch] {
      if (auto d = self.lock()) d->runBatch(batch);
    });
  }
}

void Debouncer::runBatch(const std::shared_ptr<Batch>& batch) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(queued_.begin(), queued_.end(), batch);
    if (it == queued_.end()) return;  // Stop took it: reported as pending
    queued_.erase(it);
    // Counted in the same critical section that saw the batch queued, so
    // Stop's wait covers exactly the calls that got past this point.
    inflight_.Add(static_cast<int64_t>(batch->size()));
  }
  for (std::size_t i = 0; i < batch->size(); ++i) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        const auto rest = static_cast<int64_t>(batch->size() - i);
        std::move(batch->begin() + static_cast<std::ptrdiff_t>(i), batch->end(),
                  std::back_inserter(leftover_));
        inflight_.Add(-rest);
        return;
      }
    }
    const std::string& path = (*batch)[i];
    log_.Info("Debouncer: File event triggered", {{"file", path}});
    handler_(path);
    inflight_.Done();
  }
}

std::vector<std::string> Debouncer::Stop() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    paths.reserve(due_.size());
    while (!due_.empty()) paths.push_back(std::move(due_.extract(due_.begin()).key()));
    order_.clear();
    for (auto& batch : queued_) std::move(batch->begin(), batch->end(), std::back_inserter(paths));
    queued_.clear();
  }
  // Outside the mutex: with stopped_ set, a callback that still starts
  // returns at once, whether or not the timer stopped.
  if (timer_) timer_->Stop();
  inflight_.Wait();
  std::lock_guard lock(mu_);
  std::move(leftover_.begin(), leftover_.end(), std::back_inserter(paths));
  leftover_.clear();
  return paths;
}

}  // namespace tavo::daemon
