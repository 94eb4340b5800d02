#include "daemon/event_loop.h"

#include <algorithm>
#include <variant>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/dir_watches.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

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

// The wait until the watchdog's next round (-1: none), in whole
// milliseconds rounded up, so that the loop wakes when it is due.
int untilDue(const Watchdog* watchdog) {
  if (watchdog == nullptr) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(watchdog->Due() - Watchdog::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// The sooner of two waits in milliseconds (-1: none).
int sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Pings the watchdog when it is due, then reads the notifier. While a
// rescan is under way the loop only looks for news between its steps;
// otherwise it sleeps until there are some, or the watchdog or a change of
// the configuration is due (the watchdog is pinged from the loop, so a loop
// that stops turning stops it).
EventSource::WaitResult waitForNews(SignalToken& signals, EventSource& events,
                                    std::vector<WatchItem>& items, const Rescan& rescan,
                                    const ServiceNotices& notices, const ConfigWatch* config) {
  if (notices.watchdog != nullptr && notices.watchdog->Tick() && notices.status != nullptr) {
    notices.status->Refresh();
  }
  if (rescan.Active()) return events.Poll(signals.Fd(), items);
  const int timeout =
      sooner(untilDue(notices.watchdog), config != nullptr ? config->UntilDue() : -1);
  return events.Wait(signals.Fd(), items, timeout);
}

void tellStopping(const ServiceNotices& notices) {
  if (notices.notifier != nullptr) notices.notifier->Notify("STOPPING=1");
}

}  // namespace

LoopEnd runEventLoop(SignalToken& signals, EventSource& events, std::vector<WatchedDir>& watches,
                     async::Counter& uploads, HashCache& cache, Rescan& rescan,
                     WatchProgress* progress, const ServiceNotices& notices, ConfigWatch* config) {
  std::vector<WatchItem> items;
  // The changes a read brings happened after the previous read began: the
  // kernel queued their events after it took the ones before.
  FileTime floor = progress != nullptr ? progress->Floor() : FileClockNow();
  for (;;) {
    items.clear();
    const FileTime readAt = FileClockNow();
    auto got = waitForNews(signals, events, items, rescan, notices, config);
    bool reload = false;
    switch (got) {
      case EventSource::WaitResult::Closed:
        return LoopEnd::Closed;
      case EventSource::WaitResult::Woken:
        if (const auto caught = signals.Take(); caught != SignalToken::Caught::Stop) {
          reload = caught == SignalToken::Caught::Reload;
          if (reload && config != nullptr) config->Ask();
          break;
        }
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
      if (config != nullptr && config->Noticed(event)) continue;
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
    if (reload || (config != nullptr && config->TakeDue())) return LoopEnd::Reload;
  }
}

}  // namespace tavo::daemon
