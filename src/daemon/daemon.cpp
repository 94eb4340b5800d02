#include "daemon/daemon.h"

#include <malloc.h>

#include "async/executor.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/catch_up.h"
#include "daemon/service_notices.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

// Upload work runs on these; debounce callbacks (hashing) run on the two
// hashing lanes, and the small one also removes the quarantine copies of
// redelivered records. With the timer thread, the HTTP engine and the event loop
// the daemon stays at seven threads whatever the number of files (requests
// wait on the engine, not on these).
constexpr size_t kWorkerThreads = 2;

}  // namespace

base::Result<config::Config> loadValidatedConfig(const std::string& configPath) {
  config::LoadResult loaded = config::LoadConfig(configPath);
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

int RunDaemon(const DaemonSettings& settings) {
  // One heap for the daemon's few threads: work moves between them (a run
  // made on one is freed on another), and an arena per thread would keep
  // each thread's freed memory apart, raising the peak under a burst.
  mallopt(M_ARENA_MAX, 1);
  log().Info("Starting tavo-connect daemon");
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
      jsonRouteOf(*cfg), pdfRouteOf(*cfg), &hashLanes.small);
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
  auto notices = tellServiceManager(link, timers, *uploader, *redelivery, watches.size(), started,
                                    cfg->quarantine_dir);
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
