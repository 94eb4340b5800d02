#include "daemon/daemon.h"

#include <malloc.h>

#include "async/executor.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/catch_up.h"
#include "daemon/config_watch.h"
#include "daemon/daemon_lock.h"
#include "daemon/service_notices.h"
#include "daemon/station.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

// Upload work runs on these; debounce callbacks (hashing) run on the two
// hashing lanes, and the small one also removes the quarantine copies of
// redelivered records. With the timer thread, the HTTP engine, the
// uploader's quarantine copy lane and the event loop the daemon stays at
// eight threads whatever the number of files (requests wait on the engine,
// not on these).
constexpr size_t kWorkerThreads = 2;

}  // namespace

base::Result<config::Config> loadValidatedConfig(const std::string& configPath) {
  config::LoadResult loaded = config::LoadConfig(configPath);
  config::LogUnknownKeys(loaded.unknownKeys, log());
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

namespace {

// What lives as long as the daemon whatever its configuration, declared so
// that destruction runs the uploader, timers, workers, then what their tasks
// use (the watches, declared after it, go first).
struct Core {
  Core(const config::Config& cfg, const DaemonSettings& settings)
      : executor(kWorkerThreads),
        timers(executor),
        uploader(upload::NewUploader(cfg.quarantine_dir, executor, timers, log(), settings.upload)),
        // Counted with the uploads: the shutdown waits for its attempts too.
        redelivery(redelivery::NewRedelivery(*uploader, timers, uploads, log(), settings.redelivery,
                                             cfg.quarantine_dir, jsonRouteOf(cfg), pdfRouteOf(cfg),
                                             &hashLanes.small)) {}

  async::Counter uploads;
  std::unique_ptr<HashCache> hashCache = NewHashCache();  // shared by both directories
  async::Executor executor;
  HashLanes hashLanes;
  async::TimerQueue timers;
  std::unique_ptr<upload::Uploader> uploader;
  std::shared_ptr<redelivery::Redelivery> redelivery;
};

// The watch mark's progress for `plan`: a first start keeps what it sees
// from its own start, a state that cannot be used keeps nothing.
std::unique_ptr<WatchProgress> progressOf(const CatchUpPlan& plan, FileTime watchFrom,
                                          state::WatchMark& markStore, async::TimerQueue& timers) {
  using Why = CatchUpPlan::Why;
  return std::make_unique<WatchProgress>(
      watchFrom, plan.why == Why::FirstStart ? std::optional(watchFrom + plan.slack) : std::nullopt,
      plan.why == Why::StateUnusable ? nullptr : &markStore, &timers, log());
}

// Watches the configuration file's directory too; without it a change
// takes effect on SIGHUP only.
void watchConfig(Watcher& watcher, const ConfigWatch& config) {
  if (base::Status s = watcher.Add(config.dir()); !s) {
    log().Warn("Configuration file not watched, reload with SIGHUP",
               {{"file", config.path()}, {"error", s.error().Message()}});
  }
}

// The event loop, run until a signal or a vanished directory ends it; each
// new configuration is applied between two of its runs.
LoopEnd runStation(SignalToken& signals, Watcher& watcher, Station& station,
                   std::vector<WatchedDir>& watches, Rescan& rescan, const StationParts& parts,
                   ConfigWatch& config, Notices& notices) {
  for (;;) {
    LoopEnd end = runEventLoop(signals, watcher, watches, parts.uploads, parts.cache, rescan,
                               &parts.progress, notices.view, &config);
    if (end != LoopEnd::Reload) return end;
    reloadStation(config, station, watcher, rescan, notices);
  }
}

// After the loop: the notices, the mark's timer, the notifier and the
// signals end; the exit status.
int endRun(LoopEnd end, Notices& notices, WatchProgress& progress, Watcher& watcher,
           SignalToken& signals, std::vector<WatchedDir>& watches, Core& core) {
  notices.Stop();
  progress.Stop();
  watcher.Close();
  signals.Release();
  if (end == LoopEnd::Closed) {
    // Nothing was shut down: the released token makes running uploads end
    // at once; let them finish before their objects go away.
    for (auto& w : watches) w.debouncer->Stop();
    core.uploads.Wait();
  }
  core.redelivery->Stop();
  return end == LoopEnd::DirectoryGone ? 1 : 0;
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
  const WallTime started = std::chrono::system_clock::now();
  // Outlives every thread below, which may all tell it something.
  const ServiceLink link = settings.serviceLink ? settings.serviceLink() : ServiceLink{};
  Core core(*cfg, settings);
  // Taken before the watches exist, so that every change they could report
  // is at or after it: after lost events, those are the changes to recover.
  const FileTime watchFrom = FileClockNow();
  state::WatchMark markStore(settings.redelivery.StateDir, settings.watchMarkName, BootId(),
                             settings.runtimeDir);
  const CatchUpPlan plan = planCatchUp(markStore, watchFrom, *cfg);
  auto progress = progressOf(plan, watchFrom, markStore, core.timers);
  progress->HoldWhile([&redelivery = *core.redelivery] { return redelivery.Unsaved(); });
  std::vector<WatchedDir> watches;
  const StationParts parts{(*signals)->token(), *core.uploader,  *core.redelivery,
                           core.uploads,        *core.hashCache, core.timers,
                           settings.debounce,   &core.hashLanes, *progress};
  Station station(*cfg, parts, watches);
  station.Build();
  Rescan rescan(watches, SystemDirLister(), watchFrom);
  rescan.Track(progress.get());
  auto notices = tellServiceManager(
      link, core.timers, *core.uploader, *core.redelivery,
      [&station](StatusFacts& f) { station.Facts(f); }, started,
      [&station] { return station.Current().quarantine_dir; });
  auto watcher = mustRegisterWatcher(watches);
  if (!watcher) {
    progress->Stop();
    return 1;
  }
  logWatchedDirs(watches);
  ConfigWatch config(settings.configPath, settings.configSettle);
  watchConfig(**watcher, config);
  core.redelivery->OnRewritten(handOverTo(station.Targets(), *progress));
  core.redelivery->Start(parts.ctx);
  startCatchUp(plan, rescan, *progress, *core.redelivery);
  notices.Ready();
  const LoopEnd end =
      runStation(**signals, **watcher, station, watches, rescan, parts, config, notices);
  return endRun(end, notices, *progress, **watcher, **signals, watches, core);
}

}  // namespace tavo::daemon
