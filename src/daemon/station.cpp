#include "daemon/station.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/log.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

bool watchesDir(const std::vector<WatchedDir>& watches, const std::string& dir) {
  return std::any_of(watches.begin(), watches.end(),
                     [&](const WatchedDir& w) { return w.cleanPath == dir; });
}

WatchedDir* findWatch(std::vector<WatchedDir>& watches, const WatchedDir& like) {
  for (auto& w : watches) {
    if (w.cleanPath == like.cleanPath && w.ext == like.ext) return &w;
  }
  return nullptr;
}

// The keys whose values differ, comma-separated (never the values: one
// is the key).
std::string changedKeys(const config::Config& a, const config::Config& b) {
  std::string keys;
  auto add = [&keys](bool differs, const char* key) {
    if (!differs) return;
    if (!keys.empty()) keys += ',';
    keys += key;
  };
  add(a.api_key != b.api_key, "api_key");
  add(a.api_url != b.api_url, "api_url");
  add(a.pdf_dir != b.pdf_dir, "pdf_dir");
  add(a.json_dir != b.json_dir, "json_dir");
  add(a.quarantine_dir != b.quarantine_dir, "quarantine_dir");
  return keys.empty() ? "none" : keys;
}

// When the file was last changed (now when that cannot be told), less the
// slack every catch-up allows: files written in a new directory from then
// on are what its watch missed.
FileTime changedSince(const std::string& path) {
  struct stat st {};
  FileTime at = FileClockNow();
  if (stat(path.c_str(), &st) == 0) {
    const FileTime changed{std::chrono::seconds(st.st_ctim.tv_sec) +
                           std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
    at = std::min(at, std::chrono::time_point_cast<FileTime::duration>(changed));
  }
  return at - CatchUpSlack;
}

}  // namespace

Station::Station(config::Config cfg, StationParts parts, std::vector<WatchedDir>& watches)
    : cfg_(std::move(cfg)), parts_(std::move(parts)), watches_(watches) {}

std::vector<WatchedDir> Station::build(const config::Config& cfg) {
  return buildDirWatches(parts_.ctx, cfg, uploadsOf(parts_.uploader), parts_.uploads, parts_.cache,
                         parts_.timers, parts_.debounce, parts_.lanes, &parts_.progress);
}

void Station::Build() {
  watches_ = build(cfg_);
  targets_->Set(watches_);
  directories_ = watches_.size();
}

// Stops the watches being replaced and hands what still settled in them to
// the new watch of the same directory; a path of a directory no longer
// watched is reported as pending and given up by the watch progress.
void Station::handOverPending(std::vector<WatchedDir>& next) {
  for (auto& old : watches_) {
    WatchedDir* same = findWatch(next, old);
    for (const std::string& path : old.debouncer->Stop()) {
      if (same != nullptr) {
        same->debouncer->Handle(FileEvent{path, Create});
      } else if (HasExtension(path, old.ext)) {
        log().Warn(
            "Pending file not uploaded",
            {{"file", path}, {"reason", "directory no longer watched"}, {"status", "cancelled"}});
        parts_.progress.End(parts_.progress.Begin(path));
      }
    }
  }
}

base::Status Station::Apply(const config::Config& next, Watcher& watcher, Rescan& rescan,
                            FileTime since) {
  std::vector<WatchedDir> built = build(next);
  bool added = false;
  for (const auto& w : built) {
    if (watchesDir(watches_, w.cleanPath)) continue;
    if (base::Status s = watcher.Add(w.cleanPath); !s) {
      for (auto& n : built) n.debouncer->Stop();
      return s;
    }
    added = true;
  }
  // The rescan reads the watches: a listing under way ends first.
  rescan.Finish();
  handOverPending(built);
  parts_.uploader.SetQuarantineDir(next.quarantine_dir);
  std::optional<redelivery::Route> pdf = pdfRouteOf(next);
  if (!pdf && !cfg_.pdf_dir.empty()) {
    // Records of the PDF directory configured away that still wait are
    // sent on with the new address and key.
    config::Config kept = next;
    kept.pdf_dir = cfg_.pdf_dir;
    pdf = pdfRouteOf(kept);
  }
  parts_.redelivery.Reroute(next.quarantine_dir, jsonRouteOf(next), std::move(pdf));
  if (next.api_key != cfg_.api_key || next.api_url != cfg_.api_url) {
    // What kept the records waiting may be cured: a refusal of the new key
    // is a spell of its own, and one record is tried at once instead of at
    // the next round (the others follow once it is taken).
    parts_.uploader.Stats().ForgetKeyRefusal();
    parts_.redelivery.ProbeNow();
  }
  for (auto& w : watches_) retired_.push_back(std::move(w));
  watches_ = std::move(built);
  targets_->Set(watches_);
  directories_ = watches_.size();
  cfg_ = next;
  if (added) {
    rescan.CatchUp(since,
                   [this](const std::string& path) { return parts_.redelivery.Holds(path); });
  }
  return {};
}

void Station::NotApplied(std::optional<std::string> why) {
  std::lock_guard lock(notAppliedMu_);
  notApplied_ = std::move(why);
}

bool Station::HasNotApplied() const {
  std::lock_guard lock(notAppliedMu_);
  return notApplied_.has_value();
}

void Station::Facts(StatusFacts& f) const {
  f.directories = directories_;
  std::lock_guard lock(notAppliedMu_);
  f.configNotApplied = notApplied_;
}

void reloadStation(ConfigWatch& config, Station& station, Watcher& watcher, Rescan& rescan,
                   Notices& notices) {
  const bool asked = config.TakeAsked();
  config::LoadResult loaded = config::LoadConfig(config.path());
  // Named even when the settings read the same: a misspelt key added to
  // the file changes none of them, and that is the mistake.
  config::LogUnknownKeys(loaded.unknownKeys, log());
  const bool same = !loaded.error && loaded.config == station.Current();
  if (same && !asked && !station.HasNotApplied()) return;
  notices.Reloading();
  base::Status s =
      loaded.error ? base::Status(*loaded.error) : config::ValidateConfig(loaded.config);
  const std::string changed = changedKeys(station.Current(), loaded.config);
  if (s && !same) s = station.Apply(loaded.config, watcher, rescan, changedSince(config.path()));
  if (s) {
    station.NotApplied(std::nullopt);
    log().Info("Configuration reloaded", {{"file", config.path()}, {"changed", changed}});
  } else {
    station.NotApplied(s.error().Message());
    log().Error("Configuration not reloaded",
                {{"file", config.path()}, {"error", s.error().Message()}});
  }
  notices.Changed();
  notices.Ready();
}

}  // namespace tavo::daemon
