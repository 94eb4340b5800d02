/*
 * Keeps one run per path going: both methods change the map under mu_ and call start, drop or
 * supersede only after unlocking, so a run may call back into the queue from them.
 */
#include "upload/path_queue.h"

#include <utility>

namespace tavo::upload {

bool PathQueue::Enqueue(const std::shared_ptr<PathRun>& run, bool onlyIfIdle) {
  std::shared_ptr<PathRun> older, dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = paths_.find(run->filePath());
    if (it == paths_.end()) {
      paths_.emplace(run->filePath(), Entry{run, nullptr});
    } else if (onlyIfIdle) {
      return false;
    } else {
      older = it->second.running;
      // With A running and B waiting, C takes B's slot; B is then dropped and A superseded, and C
      // starts when A calls Release.
      dropped = std::exchange(it->second.waiting, run);
    }
  }
  if (!older) {
    run->start();
    return true;
  }
  if (dropped) dropped->drop();
  older->supersede();
  return true;
}

void PathQueue::Release(const std::string& filePath) {
  std::shared_ptr<PathRun> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = paths_.find(filePath);
    if (it == paths_.end()) return;
    next = std::move(it->second.waiting);
    if (next) {
      // The key views the ending run's path: re-key to the next one's.
      auto node = paths_.extract(it);
      node.key() = next->filePath();
      node.mapped().running = next;
      paths_.insert(std::move(node));
    } else {
      paths_.erase(it);
    }
  }
  if (next) next->start();
}

}  // namespace tavo::upload
