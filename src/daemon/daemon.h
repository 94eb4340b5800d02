// The watch daemon: the body of `tavo-connect daemon`. Watches the JSON
// directory (and the PDF directory when configured), debounces bursts of
// events per path, skips files whose content did not change and uploads the
// rest in the background until SIGINT or SIGTERM, then shuts down in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/cancel.h"
#include "async/counter.h"
#include "async/timer_queue.h"
#include "base/result.h"
#include "config/config.h"
#include "daemon/config_watch.h"
#include "daemon/dir_watches.h"
#include "daemon/event_loop.h"
#include "daemon/notifier.h"
#include "daemon/upload_starter.h"
#include "redelivery/redelivery.h"
#include "state/watch_mark.h"
#include "upload/uploader.h"

namespace tavo::daemon {

/// How long a path must be quiet before its file is looked at.
inline constexpr std::chrono::seconds DebounceDuration{2};

/// The daemon's fixed settings. The defaults are what the service runs with;
/// nothing in the program changes them (tests isolate the executable with a
/// private mount namespace instead).
struct DaemonSettings {
  std::string configPath = config::kConfigPath;
  async::Duration debounce = DebounceDuration;
  /// Retries, back-off and the connect and stall limits of uploads.
  upload::UploaderSettings upload{};
  /// Where the records waiting for redelivery are kept, and how often the
  /// API is tried while they wait.
  redelivery::RedeliverySettings redelivery{};
  /// The watch mark's file, in the redelivery state's directory.
  std::string watchMarkName = "watch.mark";
  /// Where the watch mark is kept for this boot while the state directory
  /// refuses it (a read-only disk); made 0700 when first needed.
  std::string runtimeDir = state::RuntimeMarkDir;
  /// How long the configuration file must be quiet after a change before
  /// it is read again and applied.
  async::Duration configSettle = ConfigSettle;
  /// Where the service manager's environment is read (NOTIFY_SOCKET,
  /// WATCHDOG_USEC, WATCHDOG_PID): the process's own.
  std::function<ServiceLink()> serviceLink = ServiceLinkFromEnvironment;
};

/// Runs the daemon on the calling thread and returns the exit status:
/// 0 after the orderly shutdown on SIGINT or SIGTERM; 1 at once when
/// another daemon holds the lock in the state directory (see
/// LockForThisDaemon; checked first, so that nothing of the running one is
/// touched), when the configuration cannot be loaded or is invalid, the notifier cannot be
/// made or a directory cannot be watched (each logged as ERROR), and 1 after
/// the orderly shutdown when a watched directory is deleted or moved away
/// (ERROR "Watched directory is gone"), so that the service manager starts
/// the daemon again once the directory is back.
///
/// SIGINT and SIGTERM keep their default action until the configuration has
/// been validated; from then on the first one starts the shutdown, and after
/// the shutdown has begun a further one ends the process at once.
///
/// Under a service manager that listens (NOTIFY_SOCKET), the daemon sends
/// "READY=1" with its first status line once it watches its directories,
/// keeps the status line current (see StatusReporter), pings the watchdog
/// while it is healthy when the manager asks for it (WATCHDOG_USEC, see
/// Watchdog), and sends "STOPPING=1" when the shutdown begins. Started by
/// hand, it sends nothing and arms no timer for any of it.
int RunDaemon(const DaemonSettings& settings = {});

/// The stored configuration, loaded and validated. On failure the ERROR
/// record ("Failed to load config. Please run 'tavo-connect config'." or
/// "Invalid config. Please run 'tavo-connect validate'.", with `error`) is
/// already written and the error is returned. Before either, WARN "Unknown
/// configuration key" (`key`, and `suggestion` when a known key is near)
/// for each key of the file that fills no setting.
base::Result<config::Config> loadValidatedConfig(const std::string& configPath);

}  // namespace tavo::daemon
