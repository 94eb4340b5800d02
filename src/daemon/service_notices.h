// What the daemon tells the service manager, when one listens: readiness,
// the status line and the watchdog's pings.
#pragma once

#include <cstddef>
#include <memory>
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
  /// What in the quarantine directory needs a person (none without one).
  std::unique_ptr<QuarantineCensus> census;
  std::vector<std::unique_ptr<Liveness>> parts;
  std::unique_ptr<Watchdog> watchdog;

  // "READY=1" with the first status line (which counts the quarantine as
  // the redelivery list read at start leaves it).
  void Ready() {
    if (view.notifier == nullptr) return;
    if (census) census->Count();
    view.notifier->Notify("READY=1\nSTATUS=" + status->Take());
  }
  void Stop() {
    if (status) status->Stop();
  }
};

/// The notices for `link` (none when no manager listens). The status line
/// counts the copies in `quarantineDir` (empty: none) that need a person on
/// the watchdog's rounds.
Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           std::size_t directories, WallTime started,
                           const std::string& quarantineDir);

}  // namespace tavo::daemon
