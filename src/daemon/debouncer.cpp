#include "daemon/debouncer.h"

namespace tavo::daemon {

std::shared_ptr<Debouncer> NewDebouncer(async::TimerQueue& queue, async::Duration delay,
                                        Debouncer::Handler handler, base::Logger& log) {
  return std::shared_ptr<Debouncer>(new Debouncer(queue, delay, std::move(handler), log));
}

Debouncer::~Debouncer() {
  for (auto& [path, timer] : timers_) timer->Stop();
}

void Debouncer::Handle(const FileEvent& event) {
  if (!event.Has(Create | Write)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = timers_.find(event.path);
  if (it != timers_.end()) {
    // If this timer's callback has already started, Reset schedules one
    // more run: the callback in progress may be past its look at the map.
    it->second->Reset(delay_);
    log_.Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  log_.Debug("Debouncer: new timer", {{"file", event.path}});
  std::weak_ptr<Debouncer> self = weak_from_this();
  timers_.emplace(event.path, queue_.AfterFunc(delay_, [self, path = event.path] {
    if (auto d = self.lock()) d->fire(path);
  }));
}

void Debouncer::fire(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Whatever timer the entry holds (maybe a newer one, which still fires
    // on its own): the next event for the path starts a fresh burst.
    timers_.erase(path);
    // Counted in the same critical section that saw stopped_ false, so
    // Stop's wait covers exactly the calls that got past this point.
    inflight_.Add(1);
  }
  log_.Info("Debouncer: File event triggered", {{"file", path}});
  handler_(path);
  inflight_.Done();
}

std::vector<std::string> Debouncer::Stop() {
  std::unordered_map<std::string, std::shared_ptr<async::Timer>> pending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pending.swap(timers_);
  }
  // Outside the mutex: with stopped_ set, a callback that still starts
  // returns without calling the handler, whether or not its timer stopped.
  std::vector<std::string> paths;
  paths.reserve(pending.size());
  while (!pending.empty()) {
    auto node = pending.extract(pending.begin());
    node.mapped()->Stop();
    paths.push_back(std::move(node.key()));
  }
  inflight_.Wait();
  return paths;
}

}  // namespace tavo::daemon
