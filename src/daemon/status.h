// The status line the daemon keeps current for the service manager
// (`systemctl status` shows it as "Status:"): what it watches, what it has
// sent, what waits for redelivery, what needs a person, and first of all an
// API that refuses the station's key or does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/timer_queue.h"
#include "daemon/notifier.h"
#include "upload/no_answer_reason.h"

namespace tavo::daemon {

using WallTime = std::chrono::system_clock::time_point;

/// The API counts as unreachable once it has not answered for this long:
/// one lost connection, answered by the next attempt, is not an outage.
inline constexpr std::chrono::seconds UnreachableAfter{30};

/// What the status line tells.
struct StatusFacts {
  std::size_t directories = 0;
  WallTime since{};  ///< when the daemon started
  uint64_t sent = 0;
  std::optional<WallTime> lastSent;
  /// When the API stopped answering (no answer since); none while it answers.
  std::optional<WallTime> noAnswerSince;
  std::size_t waiting = 0;                ///< records waiting for redelivery
  std::optional<WallTime> oldestWaiting;  ///< when the oldest of them failed
  /// Why the latest request got no answer (with noAnswerSince).
  upload::NoAnswerReason noAnswerWhy;
  /// Records whose upload got no answer and still tries (not yet waiting).
  std::size_t retrying = 0;
  /// Since when the API refuses the station's key, and with which status.
  std::optional<WallTime> keyRefusedSince;
  int keyRefusedStatus = 0;
  /// Copies in the quarantine directory that no redelivery waits for, and
  /// when the newest of them was made.
  std::size_t needPerson = 0;
  std::optional<WallTime> newestNeedPerson;
  /// Why the configuration file, changed, was not applied (the daemon goes
  /// on with the one it has); none once one is applied.
  std::optional<std::string> configNotApplied;
};

/// The line for `facts` at `now`, in local time, for instance
/// "Watching 2 directories; 1,204 sent since 09:12, last 14:03:11; 3 waiting
/// for redelivery (oldest since 13:40); 2 in quarantine need a person
/// (newest 14:02)". It is led by a refused key ("API refuses this station's
/// key since 13:40 (401); "), then "Configuration not reloaded (<why>); "
/// while a changed configuration could not be applied, then, once the API
/// has not answered for `unreachableAfter` while records still wait to be
/// sent, "API unreachable since 13:40 (could not resolve host
/// api.example.test); " (or "API's certificate not trusted since 13:40
/// (self-signed certificate); "). A moment of another day than `now`
/// carries its date ("since 2026-03-14 09:12").
std::string StatusLine(const StatusFacts& facts, WallTime now,
                       std::chrono::seconds unreachableAfter = UnreachableAfter);

/// Keeps the manager's status line current: sends "STATUS=<line>" when the
/// line changed, at most once every `minInterval`, a little after a change
/// (so that a burst of changes costs one line). Nothing runs while nothing
/// changes: no timer is armed then.
///
/// Threads: Changed may be called from any thread; sends happen on the
/// timer queue's executor.
///
/// Made with std::make_shared (its timers hold it weakly). REQUIRES:
/// `notifier` and `timers` outlive it; the facts function is cheap and
/// callable from any thread.
class StatusReporter : public std::enable_shared_from_this<StatusReporter> {
 public:
  struct Settings {
    std::chrono::milliseconds minInterval{5000};
    /// How long after a change the line is made (changes that come
    /// together, such as a send and its redelivery entry, show together).
    std::chrono::milliseconds settle{1000};
    std::chrono::seconds unreachableAfter = UnreachableAfter;
    std::function<WallTime()> now;  ///< null: the system clock
    /// Called at the start of every Refresh, on its caller's thread: for
    /// facts that are counted on the watchdog's rounds (the quarantine's).
    std::function<void()> onRound;
  };

  StatusReporter(Notifier& notifier, async::TimerQueue& timers, std::function<StatusFacts()> facts,
                 Settings settings);
  StatusReporter(Notifier& notifier, async::TimerQueue& timers, std::function<StatusFacts()> facts)
      : StatusReporter(notifier, timers, std::move(facts), Settings{}) {}
  /// Stops its timers (a send in progress may still finish).
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  /// Something the line shows may have changed.
  void Changed();

  /// Makes the line now and calls Changed only when it differs from the
  /// last one sent: for a caller that does not know whether anything
  /// changed (the watchdog's rounds), at no cost to the other threads when
  /// nothing did.
  void Refresh();

  /// The line now, remembered as sent (for the message that carries READY).
  std::string Take();

  /// No line is made or sent from now on; returns once a send in progress
  /// has ended (after it, the facts function is not called again).
  void Stop();

 private:
  using Steady = std::chrono::steady_clock;
  void publish();
  void armLocked(std::shared_ptr<async::Timer>& timer, async::Duration d, bool send);
  WallTime wallNow() const;
  std::string lineLocked();

  Notifier& notifier_;
  async::TimerQueue& timers_;
  const std::function<StatusFacts()> facts_;
  const Settings settings_;
  std::atomic<bool> pending_{false};
  std::mutex mu_;  // held while a line is made and sent
  bool stopped_ = false;
  std::string last_;
  std::optional<Steady::time_point> lastSentAt_;
  std::shared_ptr<async::Timer> timer_;  // the next send
  std::shared_ptr<async::Timer> cross_;  // when the API will count as unreachable
};

}  // namespace tavo::daemon
