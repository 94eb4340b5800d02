#include "daemon/service_notices.h"

#include <algorithm>

#include "base/log.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

// The facts of the status line: the requests', the redelivery's and the
// quarantine's (`census`: null when there is none).
StatusFacts factsOf(upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                    const QuarantineCensus* census, std::size_t directories, WallTime started) {
  const upload::UploadStats::Snapshot got = uploader.Stats().Read();
  StatusFacts f;
  f.directories = directories;
  f.since = started;
  f.sent = got.sent;
  f.lastSent = got.lastSent;
  f.noAnswerSince = got.noAnswerSince;
  f.waiting = redelivery.Waiting();
  if (auto oldest = redelivery.OldestWaiting()) {
    f.oldestWaiting = WallTime(std::chrono::seconds(*oldest));
  }
  f.noAnswerWhy = got.noAnswerWhy;
  f.retrying = redelivery.Entries() - std::min(redelivery.Entries(), f.waiting);
  f.keyRefusedSince = got.keyRefusedSince;
  f.keyRefusedStatus = got.keyRefusedStatus;
  if (census != nullptr) {
    const QuarantineCensus::Tally tally = census->Read();
    f.needPerson = tally.needPerson;
    f.newestNeedPerson = tally.newest;
  }
  return f;
}

}  // namespace

Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           std::size_t directories, WallTime started,
                           const std::string& quarantineDir) {
  Notices n;
  if (!link.notifier) return n;
  n.view.notifier = link.notifier.get();
  if (!quarantineDir.empty()) {
    n.census = std::make_unique<QuarantineCensus>(
        quarantineDir, SystemDirLister(), [&redelivery] { return redelivery.AwaitedCopies(); },
        [&redelivery] { return redelivery.QuarantineChanges(); }, log());
  }
  StatusReporter::Settings settings;
  if (n.census) settings.onRound = [census = n.census.get()] { census->Round(); };
  n.status = std::make_shared<StatusReporter>(
      *link.notifier, timers,
      [&uploader, &redelivery, census = n.census.get(), directories, started] {
        return factsOf(uploader, redelivery, census, directories, started);
      },
      std::move(settings));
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

}  // namespace tavo::daemon
