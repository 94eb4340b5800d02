// Cancellation: a source that fires once and tokens that observe it.
#pragma once

#include <functional>
#include <stop_token>

#include "base/error.h"

namespace tavo::async {

/// Observes one CancelSource. Copyable and cheap; a default-made token is
/// never cancelled. Thread safety: all methods, any thread.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::stop_token st) : st_(std::move(st)) {}

  /// Whether the source has been cancelled (never blocks).
  bool cancelled() const { return st_.stop_requested(); }
  /// For std::stop_callback registrations (see OnCancel).
  const std::stop_token& stop_token() const { return st_; }
  /// The cancellation error, "context canceled" (whether or not cancelled).
  base::Error Err() const;

 private:
  std::stop_token st_;
};

/// Runs a function once when the token is cancelled, on the cancelling
/// thread, or at once on the constructing thread if it already is. The
/// destructor unregisters it and, if it is running on another thread, waits
/// for it to end. Not copyable or movable.
using OnCancel = std::stop_callback<std::function<void()>>;

/// The cancelling side. Thread safety: all methods, any thread.
class CancelSource {
 public:
  CancelSource() = default;
  /// Cancels every token of this source and runs their callbacks. Calling it
  /// again has no effect.
  void Cancel() { ss_.request_stop(); }
  bool cancelled() const { return ss_.stop_requested(); }
  CancelToken token() const { return CancelToken(ss_.get_token()); }

 private:
  std::stop_source ss_;
};

}  // namespace tavo::async
