// What the daemon tells the service manager, when one listens: readiness,
// the status line and the watchdog's pings.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "async/timer_queue.h"
#include "daemon/event_loop.h"
#include "daemon/notifier.h"
#include "daemon/status.h"
#include "daemon/watchdog.h"
#include "redelivery/redelivery.h"
#include "upload/uploader.h"

namespace tavo::daemon {

// What the daemon tells the service manager, when one listens.
struct Notices {
  ServiceNotices view;
  std::shared_ptr<StatusReporter> status;
  std::vector<std::unique_ptr<Liveness>> parts;
  std::unique_ptr<Watchdog> watchdog;

  // "READY=1" with the first status line.
  void Ready() {
    if (view.notifier == nullptr) return;
    view.notifier->Notify("READY=1\nSTATUS=" + status->Take());
  }
  void Stop() {
    if (status) status->Stop();
  }
};

/// The notices for `link` (none when no manager listens).
Notices tellServiceManager(const ServiceLink& link, async::TimerQueue& timers,
                           upload::Uploader& uploader, const redelivery::Redelivery& redelivery,
                           std::size_t directories, WallTime started);

}  // namespace tavo::daemon
