#include "daemon/dir_watches.h"

#include "base/fs.h"
#include "base/log.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

redelivery::Route routeOf(const config::Config& cfg, const std::string& dir, const char* endpoint) {
  return {base::CleanPath(dir), {cfg.api_url + endpoint, cfg.api_key}};
}

}  // namespace

redelivery::Route jsonRouteOf(const config::Config& cfg) {
  return routeOf(cfg, cfg.json_dir, kJSONEndpoint);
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

}  // namespace tavo::daemon
