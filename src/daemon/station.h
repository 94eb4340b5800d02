// The parts that one configuration builds, and their replacement when the
// configuration file changes: the watched directories (each with its
// debouncer and its uploads' destination), the redelivery's routes and the
// quarantine directory. What outlives a configuration (the notifier, the
// hash cache, the uploader, the redelivery list, the watch progress) is the
// daemon's and is only borrowed here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/cancel.h"
#include "async/counter.h"
#include "async/timer_queue.h"
#include "base/result.h"
#include "config/config.h"
#include "daemon/catch_up.h"
#include "daemon/config_watch.h"
#include "daemon/dir_watches.h"
#include "daemon/rescan.h"
#include "daemon/service_notices.h"
#include "daemon/status.h"
#include "daemon/watch_progress.h"
#include "daemon/watcher.h"
#include "redelivery/redelivery.h"
#include "upload/uploader.h"

namespace tavo::daemon {

/// What a station borrows from the daemon; all of it outlives the station.
struct StationParts {
  async::CancelToken ctx;
  upload::Uploader& uploader;
  redelivery::Redelivery& redelivery;
  async::Counter& uploads;
  HashCache& cache;
  async::TimerQueue& timers;
  async::Duration debounce;
  HashLanes* lanes;
  WatchProgress& progress;
};

/// The running configuration and what it built. The watches live in the
/// vector given at construction, which the event loop and the rescan read:
/// a new configuration replaces its elements in place (between two turns
/// of the loop), and the watches it replaces are kept until the station
/// ends, since uploads they started may still borrow from them.
///
/// Threads: the event loop's, but for Facts (any thread).
class Station {
 public:
  Station(config::Config cfg, StationParts parts, std::vector<WatchedDir>& watches);

  /// Builds the watches of the configuration it was made with, into the
  /// vector (not yet registered with a notifier).
  void Build();

  /// The debouncers that records handed over by the redelivery go to.
  std::shared_ptr<const HandOverTargets> Targets() const { return targets_; }

  /// Applies `next` (loaded and validated): new watches for its
  /// directories, registered with `watcher` when new (on failure nothing is
  /// changed and the error returned), paths still settling in the old
  /// watches carried to the new watch of their directory, uploads and
  /// records waiting for redelivery sent with the new address and key from
  /// their next attempt, new copies in the new quarantine directory. A
  /// directory watched from now on is caught up by `rescan` from `since`
  /// (the change of the configuration): what was written there meanwhile.
  base::Status Apply(const config::Config& next, Watcher& watcher, Rescan& rescan, FileTime since);

  const config::Config& Current() const { return cfg_; }

  /// Why the last change could not be applied (none: it was).
  void NotApplied(std::optional<std::string> why);
  bool HasNotApplied() const;

  /// The running configuration's part of the status line.
  void Facts(StatusFacts& f) const;

 private:
  std::vector<WatchedDir> build(const config::Config& cfg);
  void handOverPending(std::vector<WatchedDir>& next);

  config::Config cfg_;
  StationParts parts_;
  std::vector<WatchedDir>& watches_;
  std::vector<WatchedDir> retired_;
  std::shared_ptr<HandOverTargets> targets_ = std::make_shared<HandOverTargets>();
  std::atomic<std::size_t> directories_{0};
  mutable std::mutex notAppliedMu_;
  std::optional<std::string> notApplied_;
};

/// Reads the configuration file of `config` again, once a change has
/// settled or a reload was asked for, and applies it to `station` when it
/// is valid and differs: INFO "Configuration reloaded" (`file`, `changed`:
/// the keys that changed). A file that cannot be read, is invalid or cannot
/// be applied changes nothing: ERROR "Configuration not reloaded" (`file`,
/// `error`), and the status line says so until a reload works. A file that
/// still says what the station runs with costs nothing (no line, no
/// notice), unless the reload was asked for. The manager hears
/// "RELOADING=1" before and READY=1 after.
void reloadStation(ConfigWatch& config, Station& station, Watcher& watcher, Rescan& rescan,
                   Notices& notices);

}  // namespace tavo::daemon
