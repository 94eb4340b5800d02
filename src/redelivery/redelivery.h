// Records that failed for lack of an answer are sent again once the API
// answers: after an outage of the station's uplink every such record
// arrives by itself, also across restarts and power cuts. The watched file
// is the buffer; the list (see StateFile) holds what identifies each failed
// version.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/cancel.h"
#include "async/counter.h"
#include "async/executor.h"
#include "async/timer_queue.h"
#include "base/log.h"
#include "redelivery/redelivery_run.h"
#include "state/state_file.h"
#include "upload/uploader.h"

namespace tavo::redelivery {

// What the list keeps of each record, and the file it is kept in.
using state::Entry;
using state::StateFile;

/// Fixed behaviour; the defaults are the program's, tests shorten them.
struct RedeliverySettings {
  /// Where the list lives (made 0700 when first written).
  std::string StateDir = "/var/lib/tavo-connect";
  std::string StateName = "redelivery.log";
  /// While records wait, the oldest is tried about this often...
  std::chrono::milliseconds ProbeInterval{60000};
  /// ...give or take this share of it, at random, so that stations that
  /// come back together do not all try in the same second.
  double ProbeJitter = 0.2;
  /// Redeliveries under way at once while the list drains (as many as a
  /// directory has uploads in progress; the uploader's
  /// wire limit bounds the requests anyway).
  std::size_t DrainWindow = 64;
  /// While the state file cannot be written, it is tried again this often
  /// (and at a change, RetryGap after the last try).
  std::chrono::milliseconds StateRetryInterval{60000};
  std::chrono::milliseconds StateRetryGap{10000};
  /// The wall clock (failure times survive restarts); null: the system's.
  std::function<std::chrono::system_clock::time_point()> Now;
};

/// Where the records of one kind go: the directory they must be in (clean
/// path) and their destination.
struct Route {
  std::string dir;
  upload::Destination dest;
};

/// The list of records waiting to be sent again, and when to send them.
///
/// What enters the list: an upload whose attempt got no answer is written
/// down at once (path, kind, digest and stamp of the file then); when that
/// upload ends after its last attempt without an answer, INFO "Queued for
/// redelivery" (`file`) follows its other records, and it waits. So does
/// one whose attempt met a refusal of the station's key (401, 403, 407),
/// at once after that attempt; a record waiting that meets one keeps
/// waiting, as after no answer. Any other
/// end (sent, refused, failed here, superseded) strikes it off silently. An
/// upload of a path that starts strikes what waits for the path (the
/// version it sends is newer, or the same), and that strike is on the disk
/// before its first attempt (else the entry's quarantine copy is removed,
/// so that the older version can no longer be sent after a power cut).
///
/// When: while records wait, one is tried about every ProbeInterval (a
/// probe), in turn: a record whose probe got no answer goes to the back, so
/// that one the API never answers (a gateway's 502 for a large PDF, say)
/// holds back no other. An answer to it (sent or refused), or any new
/// upload that arrives, starts the others, oldest first, DrainWindow at a
/// time; a probe or send that again gets no answer puts the rest back to
/// waiting, with one WARN "Redelivery attempt failed" (`file`, `error`) per
/// round, unless a send still in flight then gets an answer (one
/// connection was lost, not the API): the drain goes on. A drain that got
/// answers and leaves records waiting ends with a probe at once, not a
/// round later. Each redelivery is one attempt (see Redeliver).
///
/// Records: "File sent successfully" then INFO "Redelivered file" (`file`,
/// `waited` seconds since the failure, `status` "uploaded"), after which the
/// quarantine copy it left is removed; INFO "Redelivery dropped" (`file`,
/// `reason`) for one superseded by a newer version, one whose file and copy
/// are gone or hold other bytes, one the API refused ("refused with status
/// <n>", after the refusal's own records), one whose bytes could not be
/// read or made into a body here (the error), or one outside the watched
/// directories when the list is read at start. A record of an earlier run
/// whose file was written again while the daemon was not watching is
/// handed to the watch (see OnRewritten): the newer version is sent like any
/// change, once settled and checked, and its upload strikes the entry.
///
/// Threads: every method may be called from any thread; attempts and
/// probes run on the uploader's executor and the timer queue.
class Redelivery final : public upload::FailureWatch,
                         public std::enable_shared_from_this<Redelivery> {
 public:
  /// Use NewRedelivery.
  Redelivery(upload::Uploader& uploader, async::TimerQueue& timers, async::Counter& attempts,
             base::Logger& log, RedeliverySettings settings, std::string quarantineDir, Route json,
             std::optional<Route> pdf, async::Executor* removals);
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  /// Reads the list an earlier run left (see StateFile::Load), drops the
  /// entries outside the routes, and tries the oldest at once when any
  /// wait. Attempts see `ctx`.
  void Start(const async::CancelToken& ctx);

  /// No further attempt starts; returns once the attempts in flight have
  /// ended (they end at once when `ctx` has fired) and the copies of the
  /// records sent are removed. What waits stays in the state file.
  void Stop();

  /// Where a record of an earlier run goes whose file was written again
  /// while the daemon was not watching (a version no upload saw): to the
  /// watch, as a change of `path` made at `changed` (the file's status
  /// change time). Call before Start; null: such a record is dropped as
  /// superseded.
  using HandOver =
      std::function<void(const std::string& path, std::chrono::system_clock::time_point changed)>;
  void OnRewritten(HandOver handOver) { handOver_ = std::move(handOver); }

  /// Tries a waiting record now instead of at the next round, when none is
  /// under way: for a change that may have cured what kept them waiting (a
  /// new key or address). Once the API takes it, the others follow.
  void ProbeNow();

  /// From now on, records go where `json` and `pdf` say and new copies are
  /// looked for in `quarantineDir` (a changed configuration); attempts under
  /// way end with the routes they began with. Entries are kept whatever
  /// their directory: they are sent by their kind's route. Any thread.
  void Reroute(std::string quarantineDir, Route json, std::optional<Route> pdf);

  /// Whether `path` has an entry (waiting, or still retried): a redelivery
  /// of it will come by itself (or, written again while the daemon was not
  /// watching, it is handed to the watch).
  bool Holds(const std::string& path) const;

  /// Whether `path` had an entry when Start read the list: such a record is
  /// settled by the redelivery (sent, dropped or handed to the watch), also
  /// once the drain has struck it. The catch-up's listing, which may run
  /// beside the drain, skips these paths, so that none is sent twice. Kept
  /// until ForgetStartList.
  bool HeldAtStart(const std::string& path) const;
  /// The catch-up is over: frees what HeldAtStart needs.
  void ForgetStartList();

  /// Records waiting (queued; a record handed to the watch counts until its
  /// upload starts) and all entries: for the status line and tests.
  std::size_t Waiting() const;
  std::size_t Entries() const;
  /// When the oldest record waiting failed (seconds since the epoch); none
  /// when none waits. For the status line.
  std::optional<int64_t> OldestWaiting() const;

  /// The names (in the quarantine directory) of the copies that records
  /// waiting will be sent from or removed with once sent: the copies that
  /// need no person. For the status line's count of the others.
  std::unordered_set<std::string> AwaitedCopies() const;
  /// Grows whenever what the quarantine holds, or which of its copies
  /// AwaitedCopies names, may have changed by this daemon's doing (a copy
  /// made, an entry queued or struck, copies removed).
  uint64_t QuarantineChanges() const { return quarantineChanges_.load(std::memory_order_relaxed); }

  /// Whether the list in memory is ahead of its file (a write failed: a
  /// full or read-only disk): records waiting now may be known to this run
  /// only, and a watch mark past them would lose them at the next start.
  /// Any thread.
  bool Unsaved() const { return state_.Failing(); }

  void Starting(uint64_t upload, const std::string& file, upload::BodyKind kind) override;
  void NoAnswer(uint64_t upload, const std::string& file, upload::BodyKind kind) override;
  void Ended(uint64_t upload, const std::string& file, upload::BodyKind kind, upload::UploadEnd how,
             const std::optional<upload::QuarantineCopy>& copy) override;

 private:
  enum class Mode {
    Idle,      // waiting for the probe timer (armed when records wait)
    Probing,   // one attempt in flight: does the API answer?
    Draining,  // the API answers: DrainWindow attempts in flight
    Stopping,  // a send got no answer: no new attempt unless one in flight gets one
  };
  // Work found under the lock and done after it.
  struct After {
    bool flush = false;
    std::vector<Entry> launch;
    std::vector<std::string> removeCopies;
    std::vector<std::pair<std::string, base::Sha256Digest>> findCopies;
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> handOver;
  };

  int64_t nowSecs() const;
  // Where the records go, and where their copies are: replaced whole by
  // Reroute, and held by the attempts that use it until they end.
  struct Routes {
    std::string quarantineDir;
    Route json;
    std::optional<Route> pdf;
    const Route* of(upload::BodyKind kind) const;
  };
  std::shared_ptr<const Routes> routes() const;
  std::string copyPath(const Entry& e) const;
  void addLocked(Entry e);
  void dropLocked(uint64_t id, const char* reason, After& after);
  void armProbeLocked(std::chrono::milliseconds delay);
  void startDrainLocked(After& after);
  void fillWindowLocked(After& after);
  void endDrainIfDoneLocked(After& after);
  bool probeNextLocked(After& after);
  void afterProbeOrSendLocked(uint64_t id, bool answered, bool noAnswer, After& after);
  void probe();
  void onResult(uint64_t id, const RedeliveryResult& r);
  void settleLocked(Entry& e, const RedeliveryResult& r, After& after);
  // Does `after`'s work; returns whether the state file holds the list
  // (synced, with `durable`).
  bool finish(After after, bool durable = false);
  void armStateRetry();
  void queueRemovals(std::vector<std::string> copies);
  void findAndRemove(std::vector<std::pair<std::string, base::Sha256Digest>> records);
  void removeQueued();
  bool postRemovals();
  void snapshot(const StateFile::Sink& sink, const std::function<void()>& clear);

  upload::Uploader& uploader_;
  async::TimerQueue& timers_;
  async::Counter& attempts_;
  base::Logger& log_;
  const RedeliverySettings settings_;
  mutable std::mutex routesMu_;  // taken alone, or after mu_
  std::shared_ptr<const Routes> routes_;
  StateFile state_;
  async::CancelToken ctx_;

  mutable std::mutex mu_;
  std::condition_variable idle_;                           // inFlight_ lost one, or stopped_
  std::map<uint64_t, Entry> entries_;                      // oldest first
  std::unordered_map<std::string_view, uint64_t> byPath_;  // views of entries_' paths
  std::unordered_set<uint64_t> inFlight_;
  // The entries of uploads still under way, by upload: what their end is
  // about (an upload of the path that started since has its own).
  std::unordered_map<uint64_t, uint64_t> retrying_;
  std::size_t queued_ = 0;
  uint64_t nextId_ = 1;
  uint64_t cursor_ = 0;      // the drain has launched every entry up to this id
  uint64_t probed_ = 0;      // the last probe that got no answer was of this id
  uint64_t roundFirst_ = 0;  // the first entry probed in this round (0: none yet)
  Mode mode_ = Mode::Idle;
  bool warned_ = false;           // this round's WARN is written
  bool answeredInRound_ = false;  // a send of this drain got an answer
  bool stopped_ = false;
  std::shared_ptr<async::Timer> probeTimer_;
  bool probeArmed_ = false;
  std::shared_ptr<async::Timer> stateRetry_;
  std::atomic<bool> stateRetryArmed_{false};
  HandOver handOver_;
  std::unordered_set<std::string> atStart_;  // paths listed at Start (see HeldAtStart)
  std::atomic<uint64_t> quarantineChanges_{0};

  // The copies of records sent, removed off the upload workers: an unlink
  // can wait on the storage, and a drain must not wait with it.
  async::Executor* const removals_;
  mutable std::mutex removeMu_;
  std::condition_variable removed_;  // removing_ became false
  std::vector<std::string> toRemove_;
  std::vector<std::string> inRemoval_;  // the batch being removed
  bool removing_ = false;
};

/// A new Redelivery, told about every upload of `uploader` from now on.
/// Each attempt is counted in `attempts` while it runs (the daemon's upload
/// counter, so that the shutdown waits for them too). `pdf`: none when no
/// PDF directory is watched. The quarantine copies of records sent are
/// removed on `removals` (null: on the thread that saw the record arrive).
/// REQUIRES: `uploader`, `timers`, `attempts`, `log` and `removals` outlive
/// it; Stop before the uploader goes.
std::shared_ptr<Redelivery> NewRedelivery(upload::Uploader& uploader, async::TimerQueue& timers,
                                          async::Counter& attempts, base::Logger& log,
                                          RedeliverySettings settings, std::string quarantineDir,
                                          Route json, std::optional<Route> pdf,
                                          async::Executor* removals = nullptr);

}  // namespace tavo::redelivery
