// The daemon's event loop: reads the notifier, routes events to the hash
// cache and the debouncers, and runs the orderly shutdown.
#pragma once

#include <cstddef>
#include <vector>

#include "async/counter.h"
#include "daemon/config_watch.h"
#include "daemon/dir_watch.h"
#include "daemon/hash_cache.h"
#include "daemon/notifier.h"
#include "daemon/rescan.h"
#include "daemon/signal_token.h"
#include "daemon/status.h"
#include "daemon/watch_progress.h"
#include "daemon/watchdog.h"
#include "daemon/watcher.h"

namespace tavo::daemon {

/// Why the event loop returned.
enum class LoopEnd {
  Signal,         ///< shutdown after SIGINT/SIGTERM
  DirectoryGone,  ///< shutdown after a watched directory was deleted or moved
  Closed,         ///< the notifier closed; nothing was shut down
  Reload,         ///< SIGHUP, or the configuration file changed and settled
};

/// Directory entries the event loop's rescan reads between two reads of
/// the notifier.
inline constexpr size_t RescanStep = 1000;

/// What the event loop tells the service manager; each may be null.
struct ServiceNotices {
  /// Told "STOPPING=1" when the shutdown begins.
  Notifier* notifier = nullptr;
  /// Ticked on every turn of the loop, which wakes when it is due: a loop
  /// that stops turning stops the pings.
  Watchdog* watchdog = nullptr;
  /// Refreshed on each round of the watchdog (numbers that changed without
  /// telling it show within a round).
  StatusReporter* status = nullptr;
};

/// Reads `events` until the signal token fires or a watched directory
/// disappears, routing Remove events to `cache` and other events to the
/// debouncer of the event's directory. After a queue overflow (ERROR
/// "Watcher error") `rescan` (over the same `watches`) lists the watched
/// directories again, RescanStep entries at a time between reads. Then runs
/// the shutdown sequence: release the signals (cancelling the token), read
/// without waiting the events still queued and route them as above (so that
/// a file written just before the signal is not lost), finish a rescan
/// under way, stop every debouncer, write WARN "Pending file
/// not uploaded" (`file`, `reason` "context canceled", `status` cancelled)
/// for each path with the watch's extension whose debounce timer was still
/// pending, wait for `uploads` to reach zero, INFO "All uploads finished.
/// Exiting.".
///
/// With `progress`: each path with its watch's extension handed to a
/// debouncer is told to it with the floor of the read that brought it, and
/// the floor moves on after every read (see WatchProgress). The shutdown
/// marks it closing when it begins and, once the debouncers have stopped,
/// stops its timer and writes the mark, before waiting for the uploads.
/// `notices` hears of the shutdown first, and the watchdog is ticked on
/// every turn before it.
///
/// With `config`, events for the configuration file go to it instead, and
/// the loop returns Reload once a change has settled; it returns Reload on
/// SIGHUP too (with or without `config`). Nothing is shut down then: the
/// caller applies the configuration and calls the loop again, which goes on
/// where it was (a rescan under way included).
LoopEnd runEventLoop(SignalToken& signals, EventSource& events, std::vector<WatchedDir>& watches,
                     async::Counter& uploads, HashCache& cache, Rescan& rescan,
                     WatchProgress* progress = nullptr, const ServiceNotices& notices = {},
                     ConfigWatch* config = nullptr);

}  // namespace tavo::daemon
