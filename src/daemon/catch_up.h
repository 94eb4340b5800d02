// The start's catch-up: what changed while the daemon was not watching,
// decided from the watch mark and listed once the watches are in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "daemon/dir_watch.h"
#include "daemon/rescan.h"
#include "daemon/watch_progress.h"
#include "redelivery/redelivery.h"
#include "state/watch_mark.h"

namespace tavo::daemon {

/// Reads the watch mark and decides what the start catches up for the
/// directories `cfg` watches, saying so when that is not the usual
/// (ERROR for a lost mark, WARN for one that cannot be trusted, INFO for a
/// mark of another boot, and for this boot's runtime copy of the mark).
CatchUpPlan planCatchUp(state::WatchMark& store, FileTime now, const config::Config& cfg);

/// Begins the listing `plan` asks for, once the watches are in place (so
/// that nothing written meanwhile is missed), and writes the first mark.
void startCatchUp(const CatchUpPlan& plan, Rescan& rescan, WatchProgress& progress,
                  redelivery::Redelivery& redelivery);

/// The debouncers of the directories watched now, by directory: replaced
/// whole when a new configuration is applied. Any thread.
class HandOverTargets {
 public:
  void Set(const std::vector<WatchedDir>& watches);
  /// The debouncer of `dir` (clean), or null.
  std::shared_ptr<Debouncer> Of(const std::string& dir) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Debouncer>>> dirs_;
};

/// Where the redelivery hands a record written again while the daemon was
/// not watching: its directory's debouncer, as a change (see the definition).
redelivery::Redelivery::HandOver handOverTo(std::shared_ptr<const HandOverTargets> targets,
                                            WatchProgress& progress);

}  // namespace tavo::daemon
