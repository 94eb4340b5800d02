// Where quarantine copies run: one thread apart from the upload workers, so
// that a copy of a large file on slow storage holds up no upload, no small
// record and no watchdog probe; and how far the copies have got, by which
// the watchdog tells a slow copy from a stuck one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "async/executor.h"
#include "base/intake.h"

namespace tavo::upload {

/// One copy at a time, in the order they were posted.
///
/// Thread safety: every method, any thread.
class CopyLane {
 public:
  /// Queues `copy`. Returns false (and drops it) once the lane has been
  /// shut down: the caller then runs it itself.
  bool Post(std::function<void()> copy);

  /// What a copy on the lane advances (base::CopyToNewFile's `written`).
  base::CopyProgress& Progress() { return progress_; }

  /// Moves on with every piece a copy writes and with every copy's end:
  /// unchanged over a while with Pending() > 0, the copy in progress is
  /// stuck.
  uint64_t Moves() const { return progress_.load() + ended_.load(); }

  /// Copies queued or running.
  std::size_t Pending() const { return pending_.load(); }

  /// Runs the copies queued to their end, then stops the thread.
  void Shutdown() { lane_.Shutdown(); }

 private:
  base::CopyProgress progress_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<std::size_t> pending_{0};
  async::Executor lane_{1, "tavo-copy"};  // last: drained before the counters go
};

}  // namespace tavo::upload
