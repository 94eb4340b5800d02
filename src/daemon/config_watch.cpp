#include "daemon/config_watch.h"

#include <algorithm>

#include "base/fs.h"

namespace tavo::daemon {

ConfigWatch::ConfigWatch(std::string path, async::Duration settle)
    : path_(base::CleanPath(path)), dir_(base::ParentDir(path_)), settle_(settle) {}

bool ConfigWatch::Noticed(const FileEvent& event, Clock::time_point now) {
  if (event.path != path_) return false;
  due_ = now + settle_;
  return true;
}

int ConfigWatch::UntilDue(Clock::time_point now) const {
  if (!due_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - now);
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

bool ConfigWatch::TakeDue(Clock::time_point now) {
  if (!due_ || *due_ > now) return false;
  due_.reset();
  return true;
}

}  // namespace tavo::daemon
