#include "daemon/daemon.h"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "async/executor.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/daemon_lock.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

// Upload work runs on these; debounce callbacks (hashing) run on the two
// hashing lanes, and the small one also removes the quarantine copies of
// redelivered records. With the timer thread, the HTTP engine and the event loop
// the daemon stays at seven threads whatever the number of files (requests
// wait on the engine, not on these).
constexpr size_t kWorkerThreads = 2;

// Reads of the notifier at shutdown at most (each up to a few large reads):
// far more than the kernel queues by default.
constexpr int kMaxDrainPolls = 16;

// The watch whose directory holds `path`, or null.
WatchedDir* route(std::vector<WatchedDir>& watches, const std::string& path) {
  const std::string dir = base::ParentDir(path);
  for (auto& w : watches) {
    if (w.cleanPath == dir) return &w;
  }
  return nullptr;
}

// The watch that `event` reports deleted or moved away, or null.
const WatchedDir* vanished(const std::vector<WatchedDir>& watches, const FileEvent& event) {
  if (!event.Has(Remove | Rename)) return nullptr;
  for (const auto& w : watches) {
    if (w.cleanPath == event.path) return &w;
  }
  return nullptr;
}

// Hands an event to the hash cache or to its directory's debouncer. A path
// the directory uploads is unfinished from here on; its change happened at
// or after `floor`.
void dispatch(std::vector<WatchedDir>& watches, HashCache& cache, const FileEvent& event,
              WatchProgress* progress, FileTime floor) {
  if (event.Has(Remove)) {
    cache.Remove(event.path);
  } else if (WatchedDir* w = route(watches, event.path)) {
    // Only what the debouncer takes and its filter passes reaches a
    // handler call, which is what finishes the path.
    if (progress != nullptr && event.Has(Create | Write) && HasExtension(event.path, w->ext)) {
      progress->Touched(event.path, floor);
    }
    w->debouncer->Handle(event);
  }
}

// Reads, without waiting, the events the kernel had queued when the loop
// stopped reading: a file written just before the signal then settles in
// its debouncer like the others and is reported as pending, instead of
// vanishing from the log. Bounded, so that a writer that never stops cannot
// hold up the shutdown.
void drainQueued(EventSource& events, std::vector<WatchedDir>& watches, HashCache& cache,
                 Rescan& rescan, WatchProgress* progress, FileTime& floor) {
  std::vector<WatchItem> items;
  for (int i = 0; i < kMaxDrainPolls; ++i) {
    items.clear();
    const FileTime readAt = FileClockNow();
    const bool got = events.Poll(-1, items) == EventSource::WaitResult::Items;
    for (const auto& item : items) {
      if (const auto* err = std::get_if<base::Error>(&item)) {
        log().Error("Watcher error", {{"error", err->Message()}});
        if (err->Is<QueueOverflow>()) rescan.Begin();
      } else {
        dispatch(watches, cache, std::get<FileEvent>(item), progress, floor);
      }
    }
    floor = readAt;
    if (progress != nullptr) progress->SetFloor(readAt);
    if (!got) return;
  }
}

void shutdown(SignalToken& signals, EventSource& events, std::vector<WatchedDir>& watches,
              async::Counter& uploads, HashCache& cache, Rescan& rescan, WatchProgress* progress,
              FileTime& floor) {
  // What ends from here on may have ended cancelled: it stays unfinished.
  if (progress != nullptr) progress->Closing();
  // From here on a further signal ends the process by its default action.
  signals.Release();
  drainQueued(events, watches, cache, rescan, progress, floor);
  // Entries a rescan has not reached yet lost their events: through the
  // debouncers they are reported below like every other pending file.
  rescan.Finish();
  // Once every debouncer has stopped no handler can start another upload,
  // so the wait below covers them all.
  const std::string reason = signals.token().Err().Message();
  for (auto& w : watches) reportPending(w, w.debouncer->Stop(), reason);
  // Every event was read and nothing finishes any more: the mark is final.
  // Written before the wait, so that a second signal during it loses nothing.
  if (progress != nullptr) {
    progress->Stop();
    progress->WriteNow();
  }
  uploads.Wait();
  log().Info("All uploads finished. Exiting.");
}

constexpr const char* kJSONEndpoint = "/api/incident/generic";
constexpr const char* kPDFEndpoint = "/api/incident/pdf";

redelivery::Route routeOf(const config::Config& cfg, const std::string& dir, const char* endpoint) {
  return {base::CleanPath(dir), {cfg.api_url + endpoint, cfg.api_key}};
}

std::optional<redelivery::Route> pdfRouteOf(const config::Config& cfg) {
  if (cfg.pdf_dir.empty()) return std::nullopt;
  return routeOf(cfg, cfg.pdf_dir, kPDFEndpoint);
}

Uploads uploadsOf(upload::Uploader& up) {
  return {[&up](const async::CancelToken& ctx, std::string file, const upload::Destination& dest,
                std::function<void()> done, upload::Places& places) {
            up.UploadJSON(ctx, std::move(file), dest, std::move(done), &places);
          },
          [&up](const async::CancelToken& ctx, std::string file, const upload::Destination& dest,
                std::function<void()> done, upload::Places& places) {
            up.UploadPDF(ctx, std::move(file), dest, std::move(done), &places);
          }};
}

// Reads the watch mark and decides what the start catches up, saying so
// when that is not the usual.
CatchUpPlan planCatchUp(redelivery::WatchMark& store, FileTime now) {
  auto mark = store.Read();
  CatchUpPlan plan = PlanCatchUp(mark, now, BootTime());
  using Why = CatchUpPlan::Why;
  switch (plan.why) {
    case Why::StateUnusable:
      log().Warn("Watch mark unavailable, files changed while not watching are not caught up",
                 {{"file", store.path()}, {"error", mark.error().Message()}});
      break;
    case Why::MarkUnreadable:
      log().Warn("Watch mark unreadable, catching up on files changed since boot",
                 {{"file", store.path()}, {"error", mark.error().Message()}});
      break;
    case Why::ClockSetBack:
      log().Warn(
          "Watch mark is in the future (clock set back), catching up on files changed "
          "since boot",
          {{"mark", FormatRFC3339(**mark)}, {"now", FormatRFC3339(now)}});
      break;
    case Why::FirstStart:
    case Why::Mark:
      break;
  }
  return plan;
}

// Begins the listing the plan asks for, once the watches are in place (so
// that nothing written meanwhile is missed), and writes the first mark.
void startCatchUp(const CatchUpPlan& plan, Rescan& rescan, WatchProgress& progress,
                  redelivery::Redelivery& redelivery) {
  using Why = CatchUpPlan::Why;
  if (plan.since) {
    // A record waiting for redelivery is settled by the redelivery (a
    // version written while the daemon was down is handed on by it):
    // handing it on here too would send it twice. The listing is done before the loop
    // reads (the kernel queues the events meanwhile), right after the
    // redelivery list was read: a record is struck off only once it has
    // been sent, which takes longer than a listing.
    rescan.CatchUp(*plan.since,
                   [&redelivery](const std::string& path) { return redelivery.Holds(path); });
    rescan.Finish();
  }
  // Without a mark, a crash of this first run would leave none; a mark
  // that could not be used is replaced, so that the next start does not
  // list since boot again.
  if (plan.why == Why::FirstStart || plan.why == Why::ClockSetBack ||
      plan.why == Why::MarkUnreadable) {
    progress.WriteNow();
  }
}

// What the daemon tells the service manager, when one listens.
struct Notices {
  ServiceNotices view;
  std::shared_ptr<StatusReporter> status;
  std::vector<std::unique_ptr<Liveness>> parts;
  std::unique_ptr<Watchdog> watchdog;

  // "READY=1" with the first status line.
  void Ready() {
    if (view.notifier == nullptr) return;
    view.notifier->Notify("READY=1\nSTATUS=" + status->Take());
  }
  void Stop() {
    if (status) status->Stop();
  }
};

Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           std::size_t directories, WallTime started) {
  Notices n;
  if (!link.notifier) return n;
  n.view.notifier = link.notifier.get();
  n.status = std::make_shared<StatusReporter>(
      *link.notifier, timers, [&uploader, &redelivery, directories, started] {
        const upload::UploadStats::Snapshot got = uploader.Stats().Read();
        StatusFacts f{directories,          started,     got.sent, got.lastSent, got.noAnswerSince,
                      redelivery.Waiting(), std::nullopt};
        if (auto oldest = redelivery.OldestWaiting()) {
          f.oldestWaiting = WallTime(std::chrono::seconds(*oldest));
        }
        return f;
      });
  n.view.status = n.status.get();
  uploader.Stats().OnChange([weak = std::weak_ptr<StatusReporter>(n.status)] {
    if (auto status = weak.lock()) status->Changed();
  });
  if (link.watchdog.count() > 0) {
    n.parts.push_back(TimerLiveness(timers));
    n.parts.push_back(EngineLiveness(uploader.Engine()));
    std::vector<Liveness*> parts;
    for (auto& p : n.parts) parts.push_back(p.get());
    n.watchdog = std::make_unique<Watchdog>(*link.notifier, link.watchdog, parts, log());
    n.view.watchdog = n.watchdog.get();
  }
  return n;
}

}  // namespace

base::Result<config::Config> loadValidatedConfig(const std::string& configPath) {
  config::LoadResult loaded = config::LoadConfig(configPath);
  for (const auto& k : loaded.unknownKeys) {
    if (k.suggestion.empty()) {
      log().Warn("Unknown configuration key", {{"key", k.key}});
    } else {
      log().Warn("Unknown configuration key", {{"key", k.key}, {"suggestion", k.suggestion}});
    }
  }
  if (loaded.error) {
    log().Error("Failed to load config. Please run 'tavo-connect config'.",
                {{"error", loaded.error->Message()}});
    return *loaded.error;
  }
  if (base::Status s = config::ValidateConfig(loaded.config); !s) {
    log().Error("Invalid config. Please run 'tavo-connect validate'.",
                {{"error", s.error().Message()}});
    return s.error();
  }
  return std::move(loaded.config);
}

Debouncer::Handler extensionFilter(std::string ext, DirHandler handler) {
  return [ext = std::move(ext), handler = std::move(handler)](const std::string& path) {
    if (HasExtension(path, ext)) {
      handler(path);
      return;
    }
    log().Debug("Watcher: ignoring file with unexpected extension",
                {{"file", path}, {"expected_ext", ext}});
  };
}

namespace {

// Starts a directory's uploads with at most UploadsInProgress of them in
// progress: a burst of files waits here as its paths (a few dozen bytes
// each beside the text), not as uploads, and so do uploads whose back-off
// wait is over, as the function that resumes them. Both start in the order
// they came. The count of uploads covers the waiting paths too, so the
// shutdown's wait sees them (once the token has fired, each one that
// starts ends at once as cancelled).
class UploadStarter : public upload::Places {
 public:
  UploadStarter(async::Counter& uploads, UploadOp upload, async::CancelToken ctx,
                upload::Destination dest, WatchProgress* progress)
      : uploads_(uploads),
        upload_(std::move(upload)),
        ctx_(std::move(ctx)),
        dest_(std::move(dest)),
        progress_(progress) {}

  void Start(const std::string& path, WatchProgress::Ticket ticket) {
    uploads_.Add(1);
    Waiting w{path, ticket};
    if (takePlace(std::move(w))) launch(path, ticket);
  }

  void Leave() override { passOn(); }

  void Rejoin(std::function<bool()> resume) override {
    if (takePlace(std::move(resume)) && !resume()) passOn();
  }

 private:
  // A path to start (with what ends it in the watch's progress).
  struct Waiting {
    std::string path;
    WatchProgress::Ticket ticket;
  };
  // A path to start, or an upload to resume.
  using Turn = std::variant<Waiting, std::function<bool()>>;

  // Whether a place was free (and is now taken); else `turn` waits (and
  // only then is it moved from).
  template <typename T>
  bool takePlace(T&& turn) {
    std::lock_guard lock(mu_);
    if (running_ < UploadsInProgress && waiting_.empty()) {
      ++running_;
      return true;
    }
    waiting_.emplace_back(std::forward<T>(turn));
    return false;
  }

  // Hands a place that was given back to the next in turn.
  void passOn() {
    for (;;) {
      Turn next;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          --running_;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (auto* w = std::get_if<Waiting>(&next)) return launch(w->path, w->ticket);
      if (std::get<std::function<bool()>>(next)()) return;
      // That upload ended while it waited: the place goes on.
    }
  }

  void launch(const std::string& path, WatchProgress::Ticket ticket) {
    upload_(
        ctx_, path, dest_,
        [this, ticket] {
          if (progress_ != nullptr) progress_->End(ticket);
          uploads_.Done();
        },
        *this);
  }

  async::Counter& uploads_;
  const UploadOp upload_;
  const async::CancelToken ctx_;
  const upload::Destination dest_;  // every upload of the directory borrows it
  WatchProgress* const progress_;
  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<Turn> waiting_;
};

}  // namespace

DirHandler directoryHandler(HashCache& cache, async::Counter& uploads, UploadOp upload,
                            async::CancelToken ctx, upload::Destination dest, HashLanes* lanes,
                            WatchProgress* progress) {
  auto starter =
      std::make_shared<UploadStarter>(uploads, std::move(upload), ctx, std::move(dest), progress);
  return [&cache, &uploads, lanes, progress, ctx = std::move(ctx),
          starter = std::move(starter)](const std::string& path) {
    // Taken before the file is looked at: a write after it makes the path
    // unfinished again, whatever this call finds.
    const WatchProgress::Ticket ticket =
        progress != nullptr ? progress->Begin(path) : WatchProgress::Ticket{};
    auto decided = [&](bool changed) {
      if (changed) {
        starter->Start(path, ticket);
      } else if (progress != nullptr) {
        progress->End(ticket);
      }
    };
    // An upload is counted before this debounce callback returns, so that
    // the shutdown's wait (which follows the debouncers' Stop) cannot miss it.
    auto look = cache.Look(path, ctx);
    if (const bool* changed = std::get_if<bool>(&look)) return decided(*changed);
    auto& pending = std::get<HashCache::Pending>(look);
    if (lanes == nullptr || pending.dataBytes < HashLanes::BigHash) {
      return decided(cache.Finish(pending, ctx));
    }
    // Its turn on the big lane may come much later: it holds no descriptor
    // until then, and counts as an upload so that the shutdown waits for it.
    uploads.Add(1);
    auto hash = [&cache, &uploads, progress, ticket, ctx, starter, path] {
      if (cache.Changed(path, ctx)) {
        starter->Start(path, ticket);
      } else if (progress != nullptr) {
        progress->End(ticket);
      }
      uploads.Done();
    };
    if (!lanes->big.Post(hash)) hash();
  };
}

WatchedDir newWatchedDir(async::TimerQueue& queue, async::Duration delay, const std::string& dir,
                         const std::string& ext, DirHandler handler, async::Executor* runOn) {
  return {base::CleanPath(dir),
          NewDebouncer(queue, delay, extensionFilter(ext, std::move(handler)), base::ProcessLog(),
                       runOn),
          ext};
}

std::vector<WatchedDir> buildDirWatches(const async::CancelToken& ctx, const config::Config& cfg,
                                        const Uploads& uploads, async::Counter& counter,
                                        HashCache& cache, async::TimerQueue& queue,
                                        async::Duration delay, HashLanes* lanes,
                                        WatchProgress* progress) {
  async::Executor* runOn = lanes != nullptr ? &lanes->small : nullptr;
  std::vector<WatchedDir> watches;
  watches.push_back(
      newWatchedDir(queue, delay, cfg.json_dir, ".json",
                    directoryHandler(cache, counter, uploads.json, ctx,
                                     {cfg.api_url + kJSONEndpoint, cfg.api_key}, lanes, progress),
                    runOn));
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(
        newWatchedDir(queue, delay, cfg.pdf_dir, ".pdf",
                      directoryHandler(cache, counter, uploads.pdf, ctx,
                                       {cfg.api_url + kPDFEndpoint, cfg.api_key}, lanes, progress),
                      runOn));
  }
  return watches;
}

base::Result<std::unique_ptr<Watcher>> mustRegisterWatcher(const std::vector<WatchedDir>& watches) {
  auto watcher = Watcher::New();
  if (!watcher) {
    log().Error("Failed to create file watcher", {{"error", watcher.error().Message()}});
    return watcher.error();
  }
  for (const auto& w : watches) {
    if (base::Status s = (*watcher)->Add(w.cleanPath); !s) {
      log().Error("Failed to watch directory",
                  {{"path", w.cleanPath}, {"error", s.error().Message()}});
      (*watcher)->Close();
      return s.error();
    }
  }
  return watcher;
}

void reportPending(const WatchedDir& w, const std::vector<std::string>& pending,
                   const std::string& reason) {
  for (const std::string& path : pending) {
    if (!HasExtension(path, w.ext)) continue;
    log().Warn("Pending file not uploaded",
               {{"file", path}, {"reason", reason}, {"status", "cancelled"}});
  }
}

void logWatchedDirs(const std::vector<WatchedDir>& watches) {
  // The daemon watches one or two directories; the key repeats for two.
  if (watches.size() == 1) {
    log().Info("File watcher started", {{"dir", watches[0].cleanPath}});
  } else if (watches.size() >= 2) {
    log().Info("File watcher started",
               {{"dir", watches[0].cleanPath}, {"dir", watches[1].cleanPath}});
  }
}

namespace {

// The wait until the watchdog's next round (-1: none), in whole
// milliseconds rounded up, so that the loop wakes when it is due.
int untilDue(const Watchdog* watchdog) {
  if (watchdog == nullptr) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(watchdog->Due() - Watchdog::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

void tellStopping(const ServiceNotices& notices) {
  if (notices.notifier != nullptr) notices.notifier->Notify("STOPPING=1");
}

}  // namespace

LoopEnd runEventLoop(SignalToken& signals, EventSource& events, std::vector<WatchedDir>& watches,
                     async::Counter& uploads, HashCache& cache, Rescan& rescan,
                     WatchProgress* progress, const ServiceNotices& notices) {
  std::vector<WatchItem> items;
  // The changes a read brings happened after the previous read began: the
  // kernel queued their events after it took the ones before.
  FileTime floor = progress != nullptr ? progress->Floor() : FileClockNow();
  for (;;) {
    items.clear();
    if (notices.watchdog != nullptr && notices.watchdog->Tick() && notices.status != nullptr) {
      notices.status->Refresh();
    }
    const FileTime readAt = FileClockNow();
    // While a rescan is under way the loop only looks for news between its
    // steps; otherwise it sleeps until there are some (or the watchdog is
    // due: it is pinged from here, so a loop that stops turning stops it).
    auto got = rescan.Active() ? events.Poll(signals.Fd(), items)
                               : events.Wait(signals.Fd(), items, untilDue(notices.watchdog));
    switch (got) {
      case EventSource::WaitResult::Closed:
        return LoopEnd::Closed;
      case EventSource::WaitResult::Woken:
        signals.Fire();
        tellStopping(notices);
        log().Info("Shutdown signal received. Gracefully shutting down...");
        shutdown(signals, events, watches, uploads, cache, rescan, progress, floor);
        return LoopEnd::Signal;
      case EventSource::WaitResult::Items:
      case EventSource::WaitResult::Idle:
        break;
    }
    for (const auto& item : items) {
      if (const auto* err = std::get_if<base::Error>(&item)) {
        log().Error("Watcher error", {{"error", err->Message()}});
        if (err->Is<QueueOverflow>()) rescan.Begin();
        continue;
      }
      const auto& event = std::get<FileEvent>(item);
      if (const WatchedDir* gone = vanished(watches, event)) {
        // Nothing will arrive from this directory again; end with a failure
        // so that the service manager restarts the daemon.
        log().Error("Watched directory is gone", {{"dir", gone->cleanPath}});
        tellStopping(notices);
        shutdown(signals, events, watches, uploads, cache, rescan, progress, floor);
        return LoopEnd::DirectoryGone;
      }
      dispatch(watches, cache, event, progress, floor);
    }
    floor = readAt;
    if (progress != nullptr) progress->SetFloor(readAt);
    if (rescan.Active()) rescan.Step(RescanStep);
  }
}

namespace {

// A file written again while the daemon was not watching, found by the
// redelivery, goes to its directory's debouncer like any change: it is sent
// once settled and checked; until then it is unfinished (from its change
// time), so that the mark keeps it for the next start. The debouncers are
// held, not the watches, since a hand-over may come while the daemon ends
// (the debouncers are stopped by then, and ignore it).
redelivery::Redelivery::HandOver handOverTo(const std::vector<WatchedDir>& watches,
                                            WatchProgress& progress) {
  std::vector<std::pair<std::string, std::shared_ptr<Debouncer>>> dirs;
  for (const WatchedDir& w : watches) dirs.emplace_back(w.cleanPath, w.debouncer);
  return [dirs = std::move(dirs), &progress](const std::string& path, FileTime changed) {
    const std::string dir = base::ParentDir(path);
    for (const auto& [clean, debouncer] : dirs) {
      if (clean != dir) continue;
      progress.Touched(path, changed);
      debouncer->Handle(FileEvent{path, Create});
    }
  };
}

}  // namespace

int RunDaemon(const DaemonSettings& settings) {
  // One heap for the daemon's few threads: work moves between them (a run
  // made on one is freed on another), and an arena per thread would keep
  // each thread's freed memory apart, raising the peak under a burst.
  mallopt(M_ARENA_MAX, 1);
  log().Info("Starting tavo-connect daemon");
  // Before anything else: a second daemon neither probes the directories
  // of the first nor touches its state.
  auto lock = LockForThisDaemon(settings.redelivery.StateDir, log());
  if (!lock) return 1;
  auto cfg = loadValidatedConfig(settings.configPath);
  if (!cfg) return 1;
  auto signals = SignalToken::Install();
  if (!signals) {
    log().Error("Failed to catch shutdown signals", {{"error", signals.error().Message()}});
    return 1;
  }
  const async::CancelToken ctx = (*signals)->token();
  const WallTime started = std::chrono::system_clock::now();
  // Outlives every thread below, which may all tell it something.
  const ServiceLink link = settings.serviceLink ? settings.serviceLink() : ServiceLink{};
  // Declared so that destruction runs watches (debouncers), uploader,
  // timers, workers, then what their tasks use.
  async::Counter uploads;
  auto hashCache = NewHashCache();  // the process's one cache, shared by both directories
  async::Executor executor(kWorkerThreads);
  HashLanes hashLanes;
  async::TimerQueue timers(executor);
  auto uploader =
      upload::NewUploader(cfg->quarantine_dir, executor, timers, log(), settings.upload);
  // Counted with the uploads: the shutdown waits for its attempts too.
  auto redelivery = redelivery::NewRedelivery(
      *uploader, timers, uploads, log(), settings.redelivery, cfg->quarantine_dir,
      routeOf(*cfg, cfg->json_dir, kJSONEndpoint), pdfRouteOf(*cfg), &hashLanes.small);
  // Taken before the watches exist, so that every change they could report
  // is at or after it: after lost events, those are the changes to recover.
  const FileTime watchFrom = FileClockNow();
  redelivery::WatchMark markStore(settings.redelivery.StateDir, settings.watchMarkName);
  const CatchUpPlan plan = planCatchUp(markStore, watchFrom);
  WatchProgress progress(
      watchFrom,
      plan.why == CatchUpPlan::Why::FirstStart ? std::optional(watchFrom + CatchUpSlack)
                                               : std::nullopt,
      plan.why == CatchUpPlan::Why::StateUnusable ? nullptr : &markStore, &timers, log());
  std::vector<WatchedDir> watches =
      buildDirWatches(ctx, *cfg, uploadsOf(*uploader), uploads, *hashCache, timers,
                      settings.debounce, &hashLanes, &progress);
  Rescan rescan(watches, SystemDirLister(), watchFrom);
  rescan.Track(&progress);
  auto notices = tellServiceManager(link, timers, *uploader, *redelivery, watches.size(), started);
  auto watcher = mustRegisterWatcher(watches);
  if (!watcher) {
    progress.Stop();
    return 1;
  }
  logWatchedDirs(watches);
  redelivery->OnRewritten(handOverTo(watches, progress));
  redelivery->Start(ctx);
  startCatchUp(plan, rescan, progress, *redelivery);
  notices.Ready();
  LoopEnd end = runEventLoop(**signals, **watcher, watches, uploads, *hashCache, rescan, &progress,
                             notices.view);
  notices.Stop();
  progress.Stop();
  (*watcher)->Close();
  (*signals)->Release();
  if (end == LoopEnd::Closed) {
    // Nothing was shut down: the released token makes running uploads end
    // at once; let them finish before their objects go away.
    for (auto& w : watches) w.debouncer->Stop();
    uploads.Wait();
  }
  redelivery->Stop();
  return end == LoopEnd::DirectoryGone ? 1 : 0;
}

}  // namespace tavo::daemon
