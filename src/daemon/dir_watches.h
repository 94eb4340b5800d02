// The watched directories one configuration asks for, and their
// registration with the notifier.
#pragma once

#include <memory>
#include <optional>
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
#include "daemon/upload_starter.h"
#include "daemon/watcher.h"
#include "redelivery/redelivery.h"

namespace tavo::daemon {

/// The API's endpoints, appended to `api_url`.
inline constexpr const char* kJSONEndpoint = "/api/incident/generic";
inline constexpr const char* kPDFEndpoint = "/api/incident/pdf";

/// The stored configuration, loaded and validated. On failure the ERROR
/// record ("Failed to load config. Please run 'tavo-connect config'." or
/// "Invalid config. Please run 'tavo-connect validate'.", with `error`) is
/// already written and the error is returned.
base::Result<config::Config> loadValidatedConfig(const std::string& configPath);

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

/// notifier is closed and the error returned.
base::Result<std::unique_ptr<Watcher>> mustRegisterWatcher(const std::vector<WatchedDir>& watches);

/// WARN "Pending file not uploaded" (`file`, `reason`, `status` cancelled)
/// for each of `pending` (paths of `w` whose debounce timers were stopped)
/// that has the watch's extension; others the filter would have dropped.
void reportPending(const WatchedDir& w, const std::vector<std::string>& pending,
                   const std::string& reason);

/// INFO "File watcher started" with one `dir` per watch, in order.
void logWatchedDirs(const std::vector<WatchedDir>& watches);

/// Calls `handler` with paths whose extension, lower-cased, equals `ext`
/// (".json"); other paths get the DEBUG record "Watcher: ignoring file with
/// unexpected extension" and nothing else.
Debouncer::Handler extensionFilter(std::string ext, DirHandler handler);

/// The redelivery's routes for the JSON directory and, when configured, the
/// PDF directory: where their records go, with which key.
redelivery::Route jsonRouteOf(const config::Config& cfg);
std::optional<redelivery::Route> pdfRouteOf(const config::Config& cfg);

/// The uploads of `up`, for the directory handlers.
Uploads uploadsOf(upload::Uploader& up);

}  // namespace tavo::daemon
