// What the daemon tells the service manager: that it is ready, that it is
// stopping, a status line and watchdog pings, as datagrams on the socket
// systemd names in NOTIFY_SOCKET. Only notifier.cpp knows about sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo::daemon {

/// Where the daemon's notifications go.
///
/// Threads: Notify may be called from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  /// Sends one message: newline-separated assignments such as "READY=1" or
  /// "STATUS=Watching 1 directory; ...". Never blocks: a message the
  /// manager cannot take at once is dropped (the next one says the same or
  /// newer).
  virtual void Notify(std::string_view message) = 0;
};

/// A notifier that sends each message as one datagram to the AF_UNIX socket
/// `address`: a file system path, or an abstract name written with a
/// leading "@" (systemd's notation). Errors: "notification socket
/// <address>: ..." when the address is empty, relative or too long, or the
/// socket cannot be made.
base::Result<std::unique_ptr<Notifier>> NewSocketNotifier(const std::string& address);

/// What the service manager asks of the daemon through its environment.
struct ServiceLink {
  /// Null when nobody listens (NOTIFY_SOCKET unset or unusable): the daemon
  /// then sends nothing and keeps no timer for it.
  std::unique_ptr<Notifier> notifier;
  /// WATCHDOG_USEC when it is meant for this process (WATCHDOG_PID unset or
  /// this process's id) and a notifier exists; zero: no watchdog.
  std::chrono::microseconds watchdog{0};
};

/// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through `getenv`;
/// `pid` is this process's id. A socket that cannot be made leaves the link
/// empty (the daemon runs as if started by hand).
ServiceLink ServiceLinkFrom(const std::function<const char*(const char*)>& getenv, long pid);

/// ServiceLinkFrom the process's own environment and id.
ServiceLink ServiceLinkFromEnvironment();

}  // namespace tavo::daemon
