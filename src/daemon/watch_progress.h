// How far the daemon has dealt with the changes in its directories: the
// moment written down as the watch mark (see state::WatchMark), so that
// files changed while no daemon watched are caught up at the next start.
//
// The rule. The mark M promises: every change whose status-change time is
// before M - CatchUpSlack has been dealt with (sent, judged unchanged,
// refused, or written down for redelivery), or was there before the daemon
// first ran. At start the daemon hands on every file changed at or after
// M - CatchUpSlack. While it runs, M is the earliest of:
//  - the floor: the moment just before the notifier's latest read began.
//    Changes the notifier has not delivered yet were queued after that
//    read, so they happened after it (give or take the kernel's clock
//    tick, which the slack covers);
//  - for each unfinished path, the floor of the read that first brought it
//    (or, for a path a listing handed on, its status-change time). A path
//    is unfinished from the event that hands it to its debouncer until its
//    settled file has been looked at and its upload, if any, has ended,
//    with no newer event meanwhile. Files still settling at shutdown ("Pending
//    file not uploaded"), hashes and uploads that the shutdown cut short
//    stay unfinished, so they are caught up next time;
//  - while a listing of the directories (catch-up, rescan after lost events)
//    is under way, the moment from which it hands files on: its entries
//    not reached yet have not been handed on.
// In a run that began without a mark (the first start, or a removed state)
// M is never earlier than the start plus the slack: files that were there
// before the first start are never sent.
//
// When it is written: at the first start (so that a crash of the first run
// loses nothing), at the orderly shutdown once the last events were read,
// and while running at most once per MarkInterval, only when paths were
// handed on since the last write or some were still unfinished then. A
// daemon that sees nothing writes nothing.
//
// After a crash the mark is the last one written while running: files of
// about the last MarkInterval before the crash are sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/timer_queue.h"
#include "base/log.h"
#include "base/result.h"
#include "daemon/dir_lister.h"
#include "state/watch_mark.h"

namespace tavo::daemon {

/// How much earlier than the mark the catch-up looks: covers the kernel's
/// clock tick and file systems with coarse times (FAT keeps 2 s steps).
inline constexpr std::chrono::seconds CatchUpSlack{2};

/// How far behind a Raspberry Pi's clock may start after a power cut: it
/// has no clock of its own and starts from the time it last saved
/// (fake-hwclock and systemd-timesyncd save it at least hourly) until NTP
/// answers. A mark of another boot that no orderly shutdown wrote (a power
/// cut, a crash) is looked behind by this much, so that records written at
/// boot before the clock was set are caught up.
inline constexpr std::chrono::hours BootClockLag{1};

/// The least time between two writes of the mark while the daemon runs.
inline constexpr std::chrono::seconds MarkInterval{60};

/// What the daemon does at start about files changed while it did not
/// watch.
struct CatchUpPlan {
  enum class Why {
    FirstStart,      ///< no mark: nothing is listed, a mark is written
    Mark,            ///< files changed since the mark less the slack
    ClockSetBack,    ///< the mark lies ahead of the clock: since boot
    MarkUnreadable,  ///< the mark cannot be trusted: since boot
    StateUnusable,   ///< the state directory cannot be used: nothing
    NewBoot,  ///< a mark of another boot not written at a stop: since the mark less BootClockLag
    MarkMissing,  ///< no mark, but a daemon ran here: since boot
  };
  Why why = Why::FirstStart;
  /// Files whose status changed at or after this are handed on; none:
  /// nothing is listed.
  std::optional<FileTime> since;
  /// How much earlier than a change the watched file systems may stamp it
  /// (MarkFacts::slack): a first start's mark lies this far after its start.
  FileTime::duration slack = CatchUpSlack;
};

/// What else the plan goes by.
struct MarkFacts {
  bool ranBefore = false;  ///< a daemon ran here (see WatchMark::RanBefore)
  std::string markBoot;    ///< the boot the mark was written in (empty: unknown)
  std::string bootId;      ///< this boot's (empty: unknown)
  /// How much earlier than the mark a change may be stamped (the coarsest
  /// ChangeTimeGrain of the watched directories).
  FileTime::duration slack = CatchUpSlack;
  /// The mark was written by an orderly shutdown: the system saved its
  /// clock after it, so another boot starts with a clock at or after it.
  bool markAtStop = false;
};

/// The plan for `mark` (as WatchMark::Read returned it), the clock `now`
/// and the moment this boot began, `boot`.
CatchUpPlan PlanCatchUp(const base::Result<std::optional<FileTime>>& mark, FileTime now,
                        FileTime boot, const MarkFacts& facts = {});

/// Keeps the floor, the unfinished paths and the listings under way, and
/// writes the mark they give (see above) to its store.
///
/// Unfinished paths are kept by a 64-bit hash of their text (about 60
/// bytes each, only while unfinished); two paths of one hash share their
/// earliest moment.
///
/// Threads: Touched, SetFloor and Hold: the event loop (and its listings);
/// Begin and End: any thread (handler calls, upload ends); the timer's
/// writes on the timer queue's executor; Mark and the counters: any.
class WatchProgress {
 public:
  /// `floor`: a moment before the watches were added. `notBefore`: the
  /// earliest mark this run may write (see the rule). `store` and `timers`
  /// may be null (nothing is written); `log` takes ERROR "Failed to write
  /// watch mark" (`file`, `error`, and `kept`: the runtime copy's file when
  /// the store wrote the mark there instead, see state::MarkKept), once
  /// until a write to the state directory succeeds again. While writes
  /// fail the timer tries again every `interval`, also when nothing happens
  /// (a first start whose mark could not be written must not read as a
  /// first start next time; a kept copy is no reason to stop trying the
  /// disk).
  /// REQUIRES: `store`, `timers` and `log` outlive the object; Stop before
  /// the timer queue goes.
  WatchProgress(FileTime floor, std::optional<FileTime> notBefore, state::WatchMark* store,
                async::TimerQueue* timers, base::Logger& log,
                async::Duration interval = MarkInterval);
  WatchProgress(const WatchProgress&) = delete;
  WatchProgress& operator=(const WatchProgress&) = delete;

  /// `path` was handed to its debouncer; its change happened at or after
  /// `since`. Arms the timer for the next write when it is not armed.
  void Touched(std::string_view path, FileTime since);
  /// Every change the notifier has not delivered yet happened at or after
  /// `floor`.
  void SetFloor(FileTime floor);
  /// A listing hands on files changed at or after `since` and has not
  /// reached every entry; none: no listing is under way.
  void Hold(std::optional<FileTime> since);

  /// What End needs to know of one handler call (16 bytes, no path text).
  struct Ticket {
    uint64_t key = 0;
    uint64_t gen = 0;  ///< 0: the path was not unfinished
  };
  /// A handler call looks at `path` as it is now: returns the ticket that
  /// End takes when everything that call started has ended.
  Ticket Begin(std::string_view path);
  /// The path of `ticket` is finished unless an event for it came after
  /// Begin gave the ticket.
  void End(const Ticket& ticket);
  /// The handler call of `ticket` found the file last changed at `changed`
  /// (its status-change time): unless an event came since, the path's
  /// moment is that change, not the read that brought its event (which may
  /// have begun long before, as a blocking wait). An orderly restart then
  /// lists again only what changed after what it had dealt with.
  void Seen(const Ticket& ticket, FileTime changed);
  /// The same for a path still settling at the shutdown (no ticket: its
  /// handler call never came): its moment becomes its change, `changed`.
  void Settled(std::string_view path, FileTime changed);

  /// The shutdown has begun: from now on nothing finishes (what ends now
  /// ends cancelled, or may have).
  void Closing();

  /// The latest floor.
  FileTime Floor() const;
  /// The mark the rule gives now.
  FileTime Mark() const;
  /// Writes Mark() to the store now (start, shutdown: `atStop`); false when
  /// the state directory refused it (logged as above), a runtime copy kept
  /// or not.
  bool WriteNow(bool atStop = false);
  /// While `held` returns true, no mark is written (no ERROR either) and
  /// the timer looks again every interval: the redelivery list holds
  /// records it could not write down, and a mark past them would promise
  /// they were dealt with. The last mark written stays, and the next start
  /// catches up from it. Call before the first write.
  void HoldWhile(std::function<bool()> held) { heldBy_ = std::move(held); }

  /// No timer write starts from now on; waits for one under way.
  void Stop();

  /// Unfinished paths (for tests).
  std::size_t Unfinished() const;
  /// Writes done so far (for tests).
  uint64_t Writes() const;

 private:
  struct Slot {
    int64_t sinceNs;
    uint64_t gen;
  };
  static uint64_t keyOf(std::string_view path);
  FileTime markLocked() const;
  void onTimer();
  void armLocked();
  bool writeMark(FileTime mark, bool atStop = false);
  void logFailed(const base::Error& err);

  std::function<bool()> heldBy_;
  const std::optional<FileTime> notBefore_;
  state::WatchMark* const store_;
  async::TimerQueue* const timers_;
  base::Logger& log_;
  const async::Duration interval_;

  mutable std::mutex mu_;  // everything below but the writer's
  FileTime floor_;
  std::optional<FileTime> hold_;
  std::unordered_map<uint64_t, Slot> unfinished_;
  uint64_t nextGen_ = 1;
  bool closing_ = false;
  bool armed_ = false;  // the timer is set
  bool stopped_ = false;
  bool timerRunning_ = false;
  std::condition_variable idle_;  // timerRunning_ became false
  std::shared_ptr<async::Timer> timer_;

  std::mutex writeMu_;  // one write at a time; the fields below
  std::optional<FileTime> written_;
  bool failedLogged_ = false;
  std::atomic<bool> failing_{false};  // the last write failed: the timer tries again
  std::atomic<uint64_t> writes_{0};
};

/// A moment as RFC 3339 text in the local time zone, to the second
/// ("2025-03-14T09:26:51+01:00", "...Z" at offset zero).
std::string FormatRFC3339(FileTime t);

}  // namespace tavo::daemon
