// The daemon's configuration file, watched for changes: once a change has
// settled the event loop hands over to a reload.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "async/timer_queue.h"
#include "daemon/watcher.h"

namespace tavo::daemon {

/// How long the configuration file must be quiet after a change before it
/// is read again: an editor's or the wizard's save is over by then.
inline constexpr std::chrono::seconds ConfigSettle{1};

/// The configuration file's path and the settling of its changes. The
/// file's directory is watched with the others (the notifier reports every
/// name in it); only events for the file's own name count.
///
/// Threads: the event loop's only.
class ConfigWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ConfigWatch(std::string path, async::Duration settle = ConfigSettle);

  /// The file, as given, and its directory (what the notifier watches).
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  /// Whether `event` is about the file (written, replaced, moved or
  /// removed); if so the settling starts again from `now`.
  bool Noticed(const FileEvent& event, Clock::time_point now = Clock::now());

  /// Milliseconds until the settled change is due (0: now), -1 when none
  /// is pending.
  int UntilDue(Clock::time_point now = Clock::now()) const;

  /// Whether a change has settled by `now`; if so it is taken.
  bool TakeDue(Clock::time_point now = Clock::now());

  /// A reload was asked for (SIGHUP): it is done, and said, even when the
  /// file did not change. TakeAsked tells and forgets.
  void Ask() { asked_ = true; }
  bool TakeAsked() { return std::exchange(asked_, false); }

 private:
  const std::string path_;
  const std::string dir_;
  const async::Duration settle_;
  std::optional<Clock::time_point> due_;
  bool asked_ = false;
};

}  // namespace tavo::daemon
