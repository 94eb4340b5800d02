// The watch daemon: the body of `tavo-connect daemon`. Watches the JSON
// directory (and the PDF directory when configured), debounces bursts of
// events per path, skips files whose content did not change and uploads the
// rest in the background until SIGINT or SIGTERM, then shuts down in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/cancel.h"
#include "async/counter.h"
#include "async/timer_queue.h"
#include "base/result.h"
#include "config/config.h"
#include "daemon/debouncer.h"
#include "daemon/dir_watch.h"
#include "daemon/hash_cache.h"
#include "daemon/notifier.h"
#include "daemon/rescan.h"
#include "daemon/signal_token.h"
#include "daemon/status.h"
#include "daemon/watch_progress.h"
#include "daemon/watchdog.h"
#include "daemon/watcher.h"
#include "redelivery/redelivery.h"
#include "upload/uploader.h"

namespace tavo::daemon {

/// How long a path must be quiet before its file is looked at.
inline constexpr std::chrono::seconds DebounceDuration{2};

/// The daemon's fixed settings. The defaults are what the service runs with;
/// nothing in the program changes them (tests isolate the executable with a
/// private mount namespace instead).
struct DaemonSettings {
  std::string configPath = config::kConfigPath;
  async::Duration debounce = DebounceDuration;
  /// Retries, back-off and the connect and stall limits of uploads.
  upload::UploaderSettings upload{};
  /// Where the records waiting for redelivery are kept, and how often the
  /// API is tried while they wait.
  redelivery::RedeliverySettings redelivery{};
  /// The watch mark's file, in the redelivery state's directory.
  std::string watchMarkName = "watch.mark";
  /// Where the service manager's environment is read (NOTIFY_SOCKET,
  /// WATCHDOG_USEC, WATCHDOG_PID): the process's own.
  std::function<ServiceLink()> serviceLink = ServiceLinkFromEnvironment;
};

/// Runs the daemon on the calling thread and returns the exit status:
/// 0 after the orderly shutdown on SIGINT or SIGTERM; 1 at once when
/// another daemon holds the lock in the state directory (see
/// LockForThisDaemon; checked first, so that nothing of the running one is
/// touched), when the configuration cannot be loaded or is invalid, the notifier cannot be
/// made or a directory cannot be watched (each logged as ERROR), and 1 after
/// the orderly shutdown when a watched directory is deleted or moved away
/// (ERROR "Watched directory is gone"), so that the service manager starts
/// the daemon again once the directory is back.
///
/// SIGINT and SIGTERM keep their default action until the configuration has
/// been validated; from then on the first one starts the shutdown, and after
/// the shutdown has begun a further one ends the process at once.
///
/// Under a service manager that listens (NOTIFY_SOCKET), the daemon sends
/// "READY=1" with its first status line once it watches its directories,
/// keeps the status line current (see StatusReporter), pings the watchdog
/// while it is healthy when the manager asks for it (WATCHDOG_USEC, see
/// Watchdog), and sends "STOPPING=1" when the shutdown begins. Started by
/// hand, it sends nothing and arms no timer for any of it.
int RunDaemon(const DaemonSettings& settings = {});

// ---- The pieces of RunDaemon, exposed for tests. ----

/// Called on a debounce timer task with the path of a settled file.
using DirHandler = std::function<void(const std::string& path)>;

/// Starts one upload of `filePath` to `dest`, holding one of `places`
/// (the uploader's UploadJSON or UploadPDF); `onDone` is called once when
/// it has ended. `dest` and `places` outlive the upload.
using UploadOp = std::function<void(const async::CancelToken& ctx, std::string filePath,
                                    const upload::Destination& dest, std::function<void()> onDone,
                                    upload::Places& places)>;

/// The stored configuration, loaded and validated. On failure the ERROR
/// record ("Failed to load config. Please run 'tavo-connect config'." or
/// "Invalid config. Please run 'tavo-connect validate'.", with `error`) is
/// already written and the error is returned. Before either, WARN "Unknown
/// configuration key" (`key`, and `suggestion` when a known key is near)
/// for each key of the file that fills no setting.
base::Result<config::Config> loadValidatedConfig(const std::string& configPath);

/// Calls `handler` with paths whose extension, lower-cased, equals `ext`
/// (".json"); other paths get the DEBUG record "Watcher: ignoring file with
/// unexpected extension" and nothing else.
Debouncer::Handler extensionFilter(std::string ext, DirHandler handler);

/// Uploads of one directory in progress at once at most (reading,
/// encoding or on the wire; one in a back-off wait does not count). More
/// wait their turn as a path each, in order. Well above the requests on
/// the wire, so the wire never waits for them.
inline constexpr std::size_t UploadsInProgress = 64;

/// The directory handler: asks `cache` whether the file changed and, if so,
/// counts one more upload in `uploads` and starts `upload` for it with
/// `ctx` and `dest` once it has one of the directory's UploadsInProgress
/// places (at once when one is free), returning at once; the count drops
/// when the upload has ended. An upload gives its place back while it waits
/// to try again, and queues for one behind the paths waiting when its wait
/// is over. The handler keeps `dest` and the places, which every upload it
/// starts borrows: they outlive them (the shutdown waits for `uploads`
/// first).
///
/// With `lanes`, a file with HashLanes::BigHash bytes of data or more is
/// hashed on the big lane (looked at again there, not held open while it
/// waits): the handler returns at once, and the hashing counts in
/// `uploads` until it is done. Without, every file is hashed in the call.
///
/// With `progress`, each call begins there and ends once what it started
/// (hashing, upload) has ended (see WatchProgress).
DirHandler directoryHandler(HashCache& cache, async::Counter& uploads, UploadOp upload,
                            async::CancelToken ctx, upload::Destination dest,
                            HashLanes* lanes = nullptr, WatchProgress* progress = nullptr);

/// A watch of `dir` for files with extension `ext` whose debouncer (delay
/// `delay`, timers on `queue`, handler calls on `runOn` or the queue's
/// executor) hands settled paths through the extension filter for `ext` to
/// `handler`.
WatchedDir newWatchedDir(async::TimerQueue& queue, async::Duration delay, const std::string& dir,
                         const std::string& ext, DirHandler handler,
                         async::Executor* runOn = nullptr);

/// The uploads a directory handler can start.
struct Uploads {
  UploadOp json;
  UploadOp pdf;
};

/// The JSON directory's watch, then the PDF directory's when `pdf_dir` is
/// not empty (blanks count as configured). Endpoints are `api_url` +
/// "/api/incident/generic" and "/api/incident/pdf". With `lanes`, files are
/// looked at and hashed there (see HashLanes), apart from the upload work.
/// `progress`: see directoryHandler.
std::vector<WatchedDir> buildDirWatches(const async::CancelToken& ctx, const config::Config& cfg,
                                        const Uploads& uploads, async::Counter& counter,
                                        HashCache& cache, async::TimerQueue& queue,
                                        async::Duration delay, HashLanes* lanes = nullptr,
                                        WatchProgress* progress = nullptr);

/// A notifier watching every directory of `watches`, in order. On failure
/// the ERROR record ("Failed to create file watcher" with `error`, or
/// "Failed to watch directory" with `path` and `error`) is written, the
/// notifier is closed and the error returned.
base::Result<std::unique_ptr<Watcher>> mustRegisterWatcher(const std::vector<WatchedDir>& watches);

/// WARN "Pending file not uploaded" (`file`, `reason`, `status` cancelled)
/// for each of `pending` (paths of `w` whose debounce timers were stopped)
/// that has the watch's extension; others the filter would have dropped.
void reportPending(const WatchedDir& w, const std::vector<std::string>& pending,
                   const std::string& reason);

/// INFO "File watcher started" with one `dir` per watch, in order.
void logWatchedDirs(const std::vector<WatchedDir>& watches);

/// Why the event loop returned.
enum class LoopEnd {
  Signal,         ///< shutdown after SIGINT/SIGTERM
  DirectoryGone,  ///< shutdown after a watched directory was deleted or moved
  Closed,         ///< the notifier closed; nothing was shut down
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
LoopEnd runEventLoop(SignalToken& signals, EventSource& events, std::vector<WatchedDir>& watches,
                     async::Counter& uploads, HashCache& cache, Rescan& rescan,
                     WatchProgress* progress = nullptr, const ServiceNotices& notices = {});

}  // namespace tavo::daemon
