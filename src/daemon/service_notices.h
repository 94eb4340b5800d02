// What the daemon tells the service manager, when one listens: readiness,
// the status line and the watchdog's pings.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/timer_queue.h"
#include "daemon/event_loop.h"
#include "daemon/notifier.h"
#include "daemon/quarantine_census.h"
#include "daemon/status.h"
#include "daemon/watchdog.h"
#include "redelivery/redelivery.h"
#include "upload/uploader.h"

namespace tavo::daemon {

// What the daemon tells the service manager, when one listens.
struct Notices {
  ServiceNotices view;
  std::shared_ptr<StatusReporter> status;
  /// What in the quarantine directory needs a person.
  std::unique_ptr<QuarantineCensus> census;
  std::vector<std::unique_ptr<Liveness>> parts;
  std::unique_ptr<Watchdog> watchdog;

  // "READY=1" with the status line: once watching, and again after a
  // reload (each time with the quarantine counted as the redelivery list
  // and the configuration leave it).
  void Ready() {
    if (view.notifier == nullptr) return;
    if (census) census->Count();
    view.notifier->Notify("READY=1\nSTATUS=" + status->Take());
  }
  // "RELOADING=1" (with the monotonic clock's time, as the manager asks)
  // when a reload begins; Ready() follows once it has ended.
  void Reloading();
  // The status line may show something new.
  void Changed() {
    if (status) status->Changed();
  }
  void Stop() {
    if (status) status->Stop();
  }
};

/// What the running configuration adds to the status line (the number of
/// directories watched, a change not applied). Any thread.
using StationFacts = std::function<void(StatusFacts&)>;

/// The running configuration's quarantine directory (empty: none); called
/// on the event loop's thread only.
using QuarantineDirOf = std::function<std::string()>;

/// The notices for `link` (none when no manager listens). The status line
/// counts the copies that need a person in the quarantine directory on the
/// watchdog's rounds (see QuarantineCensus).
Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           StationFacts station, WallTime started, QuarantineDirOf quarantineDir);

}  // namespace tavo::daemon
