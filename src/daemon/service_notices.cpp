#include "daemon/service_notices.h"

#include <time.h>

#include "base/log.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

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
                           StationFacts station, WallTime started) {
  Notices n;
  if (!link.notifier) return n;
  n.view.notifier = link.notifier.get();
  n.status = std::make_shared<StatusReporter>(
      *link.notifier, timers, [&uploader, &redelivery, station = std::move(station), started] {
        const upload::UploadStats::Snapshot got = uploader.Stats().Read();
        StatusFacts f{0,
                      started,
                      got.sent,
                      got.lastSent,
                      got.noAnswerSince,
                      redelivery.Waiting(),
                      std::nullopt,
                      std::nullopt};
        station(f);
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

}  // namespace tavo::daemon
