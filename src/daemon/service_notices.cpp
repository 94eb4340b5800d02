#include "daemon/service_notices.h"

#include <time.h>

#include <algorithm>

#include "base/log.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

// The facts of the status line: the requests', the redelivery's, the
// running configuration's and the quarantine's (`census`: null when none).
StatusFacts factsOf(upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                    const StationFacts& station, const QuarantineCensus* census, WallTime started) {
  const upload::UploadStats::Snapshot got = uploader.Stats().Read();
  StatusFacts f;
  f.since = started;
  f.sent = got.sent;
  f.lastSent = got.lastSent;
  f.noAnswerSince = got.noAnswerSince;
  f.noAnswerWhy = got.noAnswerWhy;
  f.keyRefusedSince = got.keyRefusedSince;
  f.keyRefusedStatus = got.keyRefusedStatus;
  f.waiting = redelivery.Waiting();
  f.retrying = redelivery.Entries() - std::min(redelivery.Entries(), f.waiting);
  station(f);
  if (auto oldest = redelivery.OldestWaiting()) {
    f.oldestWaiting = WallTime(std::chrono::seconds(*oldest));
  }
  if (census != nullptr) {
    const QuarantineCensus::Tally tally = census->Read();
    f.needPerson = tally.needPerson;
    f.newestNeedPerson = tally.newest;
  }
  return f;
}

}  // namespace

void Notices::Reloading() {
  if (view.notifier == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  view.notifier->Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           StationFacts station, WallTime started, QuarantineDirOf quarantineDir) {
  Notices n;
  if (!link.notifier) return n;
  n.view.notifier = link.notifier.get();
  n.census = std::make_unique<QuarantineCensus>(
      std::move(quarantineDir), SystemDirLister(),
      [&redelivery] { return redelivery.AwaitedCopies(); },
      [&redelivery] { return redelivery.QuarantineChanges(); }, log());
  StatusReporter::Settings settings;
  settings.onRound = [census = n.census.get()] { census->Round(); };
  n.status = std::make_shared<StatusReporter>(
      *link.notifier, timers,
      [&uploader, &redelivery, station = std::move(station), census = n.census.get(), started] {
        return factsOf(uploader, redelivery, station, census, started);
      },
      std::move(settings));
  n.view.status = n.status.get();
  uploader.Stats().OnChange([weak = std::weak_ptr<StatusReporter>(n.status)] {
    if (auto status = weak.lock()) status->Changed();
  });
  if (link.watchdog.count() > 0) {
    n.parts.push_back(TimerLiveness(timers));
    n.parts.push_back(EngineLiveness(uploader.Engine()));
    n.parts.push_back(CopyLiveness(uploader.Copies()));
    std::vector<Liveness*> parts;
    for (auto& p : n.parts) parts.push_back(p.get());
    n.watchdog = std::make_unique<Watchdog>(*link.notifier, link.watchdog, parts, log());
    n.view.watchdog = n.watchdog.get();
  }
  return n;
}

}  // namespace tavo::daemon
