// The daemon's cancellation token, fired by the first SIGINT or SIGTERM,
// and its request to read the configuration again, SIGHUP.
#pragma once

#include <memory>

#include "async/cancel.h"
#include "base/fs.h"
#include "base/result.h"

namespace tavo::daemon {

/// Catches SIGINT and SIGTERM from Install until Release. A caught signal
/// only makes Fd() readable (the handler does nothing else); the event loop
/// that polls Fd() then calls Fire, which cancels the token. Whatever the
/// thread the kernel picks for the signal, nothing else happens to the
/// process while the signals are caught.
///
/// SIGHUP is caught too, from Install to the end of the process (Release
/// makes it ignored): it asks for the configuration to be read again, and
/// never ends the process.
///
/// Only one SignalToken may be installed at a time in a process.
///
/// Threads: Install, Fd, Fire and Release on the event loop's task; token()
/// and the tokens it hands out on any task.
class SignalToken {
 public:
  /// Creates the wake descriptor, makes sure neither signal is blocked in
  /// the calling thread, and catches both (also when the process was
  /// started with them ignored). Errors: "eventfd: <reason>", "sigaction:
  /// <reason>".
  static base::Result<std::unique_ptr<SignalToken>> Install();

  /// Release().
  ~SignalToken();
  SignalToken(const SignalToken&) = delete;
  SignalToken& operator=(const SignalToken&) = delete;

  /// Readable once a signal has been caught (stays readable). Open until
  /// the token is destroyed.
  int Fd() const { return fd_.get(); }

  /// What made Fd() readable. Stop stays (Fd() stays readable); Reload is
  /// taken, and Fd() readable again only by a further signal.
  enum class Caught { None, Stop, Reload };
  Caught Take();

  /// Cancels the token (tasks holding it see "context canceled"). Idempotent.
  void Fire() { source_.Cancel(); }

  /// Cancels the token, restores the default action of SIGINT and SIGTERM
  /// (so a further signal ends the process at once). Calling it again has
  /// no effect.
  void Release();

  async::CancelToken token() const { return source_.token(); }
  bool cancelled() const { return source_.cancelled(); }

 private:
  explicit SignalToken(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  async::CancelSource source_;
  bool released_ = false;
};

}  // namespace tavo::daemon
