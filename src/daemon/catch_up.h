// The start's catch-up: what changed while the daemon was not watching,
// decided from the watch mark and listed once the watches are in place.
#pragma once

#include <string>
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
/// mark of another boot).
CatchUpPlan planCatchUp(state::WatchMark& store, FileTime now, const config::Config& cfg);

/// Begins the listing `plan` asks for, once the watches are in place (so
/// that nothing written meanwhile is missed), and writes the first mark.
void startCatchUp(const CatchUpPlan& plan, Rescan& rescan, WatchProgress& progress,
                  redelivery::Redelivery& redelivery);

/// Where the redelivery hands a record written again while the daemon was
/// not watching: its directory's debouncer, as a change (see the definition).
redelivery::Redelivery::HandOver handOverTo(const std::vector<WatchedDir>& watches,
                                            WatchProgress& progress);

}  // namespace tavo::daemon
