// The start's catch-up: what changed while the daemon was not watching,
// decided from the watch mark and listed once the watches are in place.
#pragma once

#include <string>
#include <vector>

#include "daemon/dir_watch.h"
#include "daemon/rescan.h"
#include "daemon/watch_progress.h"
#include "redelivery/redelivery.h"
#include "redelivery/watch_mark.h"

namespace tavo::daemon {

/// Reads the watch mark and decides what the start catches up, saying so
/// (WARN) when that is not the usual.
CatchUpPlan planCatchUp(redelivery::WatchMark& store, FileTime now);

/// Begins the listing `plan` asks for, once the watches are in place (so
/// that nothing written meanwhile is missed), and writes the first mark.
void startCatchUp(const CatchUpPlan& plan, Rescan& rescan, WatchProgress& progress,
                  redelivery::Redelivery& redelivery);

/// Where the redelivery hands a record written again while the daemon was
/// not watching: its directory's debouncer, as a change (see the definition).
redelivery::Redelivery::HandOver handOverTo(const std::vector<WatchedDir>& watches,
                                            WatchProgress& progress);

}  // namespace tavo::daemon
