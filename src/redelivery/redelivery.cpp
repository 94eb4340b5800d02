#include "redelivery/redelivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include "base/fs.h"
#include "base/intake.h"
#include "base/safe_dir.h"
#include "base/sha256.h"
#include "upload/quarantine.h"

namespace tavo::redelivery {

using state::AddLine;
using state::FramedLine;
using state::QueueLine;
using state::StampKey;
using state::StateFileHeader;
using state::StrikeLine;
namespace {

constexpr const char* kSuperseded = "superseded by a newer version";
constexpr const char* kGone = "the file and its copy are gone or hold other bytes";
constexpr const char* kOutside = "outside the watched directories";

// Removes the quarantine copies `paths`, reaching their directory like the
// copies were made (once for a run of copies in one directory). A copy the
// operator already removed is no failure.
void removeCopies(const std::vector<std::string>& paths, base::Logger& log) {
  std::string dirPath;
  base::Result<base::UniqueFd> dir = base::Error("not opened");
  for (const std::string& path : paths) {
    if (std::string parent = base::ParentDir(path); parent != dirPath || !dir.ok()) {
      dirPath = std::move(parent);
      dir = base::OpenDirNoForeignLinks(dirPath);
    }
    std::string name(base::BaseName(path));
    if (dir.ok() && ::unlinkat(dir->get(), name.c_str(), 0) == 0) continue;
    int e = dir.ok() ? errno : ENOENT;
    if (e == ENOENT) continue;
    log.Warn("Failed to remove quarantine copy",
             {{"file", path}, {"error", base::SysError("remove", path, e).Message()}});
  }
}

}  // namespace

Redelivery::Redelivery(upload::Uploader& uploader, async::TimerQueue& timers,
                       async::Counter& attempts, base::Logger& log, RedeliverySettings settings,
                       std::string quarantineDir, Route json, std::optional<Route> pdf,
                       async::Executor* removals)
    : uploader_(uploader),
      timers_(timers),
      attempts_(attempts),
      log_(log),
      settings_(std::move(settings)),
      routes_(std::make_shared<const Routes>(
          Routes{std::move(quarantineDir), std::move(json), std::move(pdf)})),
      state_(settings_.StateDir, settings_.StateName, log, settings_.StateRetryGap),
      removals_(removals) {}

std::shared_ptr<Redelivery> NewRedelivery(upload::Uploader& uploader, async::TimerQueue& timers,
                                          async::Counter& attempts, base::Logger& log,
                                          RedeliverySettings settings, std::string quarantineDir,
                                          Route json, std::optional<Route> pdf,
                                          async::Executor* removals) {
  auto r = std::make_shared<Redelivery>(uploader, timers, attempts, log, std::move(settings),
                                        std::move(quarantineDir), std::move(json), std::move(pdf),
                                        removals);
  uploader.SetFailureWatch(r.get());
  return r;
}

int64_t Redelivery::nowSecs() const {
  auto now = settings_.Now ? settings_.Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::shared_ptr<const Redelivery::Routes> Redelivery::routes() const {
  std::lock_guard lock(routesMu_);
  return routes_;
}

void Redelivery::Reroute(std::string quarantineDir, Route json, std::optional<Route> pdf) {
  auto next = std::make_shared<const Routes>(
      Routes{std::move(quarantineDir), std::move(json), std::move(pdf)});
  std::lock_guard lock(routesMu_);
  routes_ = std::move(next);
}

std::string Redelivery::copyPath(const Entry& e) const {
  const std::string dir = routes()->quarantineDir;
  if (dir.empty()) return {};
  if (!e.copyName.empty()) return base::CleanPath(dir + "/" + e.copyName);
  if (e.copiedAt == 0) return {};
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(e.copiedAt));
  return base::CleanPath(dir + "/" + upload::quarantineName(e.path, at));
}

const Route* Redelivery::Routes::of(upload::BodyKind kind) const {
  if (kind == upload::BodyKind::JSONRecord) return &json;
  return pdf ? &*pdf : nullptr;
}

bool Redelivery::Holds(const std::string& path) const {
  std::lock_guard lock(mu_);
  return byPath_.count(path) != 0;
}

bool Redelivery::HeldAtStart(const std::string& path) const {
  std::lock_guard lock(mu_);
  return atStart_.count(path) != 0;
}

void Redelivery::ForgetStartList() {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string>().swap(atStart_);
}

std::optional<int64_t> Redelivery::OldestWaiting() const {
  std::lock_guard lock(mu_);
  if (queued_ == 0) return std::nullopt;
  // Oldest first; entries still retrying may come before it.
  for (const auto& [id, e] : entries_) {
    if (e.queued) return e.failedAt;
  }
  return std::nullopt;
}

std::size_t Redelivery::Waiting() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::unordered_set<std::string> Redelivery::AwaitedCopies() const {
  std::unordered_set<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      if (std::string copy = copyPath(e); e.queued && !copy.empty()) {
        names.emplace(base::BaseName(copy));
      }
    }
  }
  // The copies of records sent that are not removed yet need no person
  // either.
  std::lock_guard lock(removeMu_);
  for (const auto* list : {&toRemove_, &inRemoval_}) {
    for (const std::string& path : *list) names.emplace(base::BaseName(path));
  }
  return names;
}

std::size_t Redelivery::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Redelivery::Start(const async::CancelToken& ctx) {
  ctx_ = ctx;
  std::vector<Entry> loaded = state_.Load();
  After after;
  {
    const auto current = routes();
    std::lock_guard lock(mu_);
    for (Entry& e : loaded) {
      nextId_ = std::max(nextId_, e.id + 1);
      const Route* route = current->of(e.kind);
      // The configuration may have changed since the entry was written.
      const bool inside = route != nullptr && base::ParentDir(e.path) == route->dir;
      const uint64_t id = e.id;
      if (inside) atStart_.insert(e.path);
      addLocked(std::move(e));
      if (!inside) dropLocked(id, kOutside, after);
    }
    if (queued_ > 0) armProbeLocked(std::chrono::milliseconds(0));
  }
  finish(std::move(after));
}

void Redelivery::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  idle_.notify_all();
  if (probeTimer_) probeTimer_->Stop();
  if (stateRetry_) stateRetry_->Stop();
  idle_.wait(lock, [&] { return inFlight_.empty(); });
  lock.unlock();
  std::unique_lock removing(removeMu_);
  removed_.wait(removing, [&] { return !removing_; });
}

// Adds `e` (queued or not) to the list in memory.
void Redelivery::addLocked(Entry e) {
  const uint64_t id = e.id;
  const bool queued = e.queued;
  auto it = entries_.emplace(id, std::move(e)).first;
  byPath_[it->second.path] = id;
  if (queued) ++queued_;
}

void Redelivery::dropLocked(uint64_t id, const char* reason, After& after) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (reason != nullptr)
    log_.Info("Redelivery dropped", {{"file", it->second.path}, {"reason", reason}});
  if (it->second.queued) --queued_;
  quarantineChanges_.fetch_add(1, std::memory_order_relaxed);
  byPath_.erase(it->second.path);
  entries_.erase(it);
  after.flush |= state_.Append(StrikeLine(id), entries_.size());
}

void Redelivery::Starting(uint64_t /*upload*/, const std::string& file, upload::BodyKind /*kind*/) {
  After after;
  std::string copy;
  {
    std::unique_lock lock(mu_);
    auto found = byPath_.find(file);
    if (found == byPath_.end()) return;
    // A redelivery of the path that has just given it back is told its end
    // on another thread: that end settles the entry first (it may have
    // been sent), then this upload strikes what is left.
    const uint64_t id = found->second;
    idle_.wait(lock, [&] { return stopped_ || inFlight_.count(id) == 0; });
    found = byPath_.find(file);
    if (found == byPath_.end()) return;
    const Entry& e = entries_[found->second];
    // An entry of an upload that has not ended yet (the one before this)
    // goes silently: this upload takes its place.
    copy = e.queued ? copyPath(e) : std::string();
    dropLocked(e.id, e.queued ? kSuperseded : nullptr, after);
  }
  // On the disk before this upload can reach the API: after a power cut the
  // older version must not come back and be sent after the newer one. When
  // that cannot be written, the older version's copy goes instead (the
  // original holds the newer one): then nothing is left to send it from.
  if (!finish(std::move(after), /*durable=*/true) && !copy.empty()) removeCopies({copy}, log_);
}

void Redelivery::NoAnswer(uint64_t upload, const std::string& file, upload::BodyKind kind) {
  // The version that failed, as it is now: what a redelivery must send. Its
  // stamp is taken first, and trusted only when older than the file
  // system's clock before it (a change in the same tick would keep it).
  const int64_t before = base::FileClockNowNs();
  auto opened = base::WatchedFile::Open(file);
  if (!opened.ok()) return;
  auto digest = base::DataDigest(*opened, ctx_.stop_token());
  if (!digest.ok()) return;
  const base::FileStamp& stamp = opened->stamp();
  const bool trusted = stamp.ctimeNs < before && stamp.mtimeNs < before;
  After after;
  {
    std::lock_guard lock(mu_);
    if (auto it = byPath_.find(file); it != byPath_.end()) {
      dropLocked(it->second, entries_[it->second].queued ? kSuperseded : nullptr, after);
    }
    Entry e;
    e.id = nextId_++;
    e.kind = kind;
    e.digest = *digest;
    e.stamp = trusted ? StampKey(stamp) : 0;
    e.failedAt = nowSecs();
    e.path = file;
    retrying_[upload] = e.id;
    after.flush |= state_.Append(AddLine(e), entries_.size() + 1);
    addLocked(std::move(e));
  }
  finish(std::move(after));
}

void Redelivery::Ended(uint64_t upload, const std::string& file, upload::BodyKind /*kind*/,
                       upload::UploadEnd how, const std::optional<upload::QuarantineCopy>& copy) {
  using upload::UploadEnd;
  After after;
  {
    std::lock_guard lock(mu_);
    // Only the entry this upload wrote down is its own: the path is free
    // already, and a newer upload of it may have one by now.
    Entry* e = nullptr;
    if (auto mine = retrying_.find(upload); mine != retrying_.end()) {
      if (auto it = entries_.find(mine->second); it != entries_.end()) e = &it->second;
      retrying_.erase(mine);
    }
    if (copy) quarantineChanges_.fetch_add(1, std::memory_order_relaxed);
    switch (how) {
      case UploadEnd::Uploaded:
        // The API answers again: whatever waits goes now.
        if (e != nullptr) dropLocked(e->id, nullptr, after);
        if (queued_ > 0 && mode_ != Mode::Draining && !stopped_) startDrainLocked(after);
        break;
      case UploadEnd::NoAnswer:
      case UploadEnd::KeyRefused:
        if (e == nullptr || e->queued) break;
        e->queued = true;
        ++queued_;
        if (copy) {
          e->copiedAt =
              std::chrono::duration_cast<std::chrono::seconds>(copy->at.time_since_epoch()).count();
          // Kept as the copy was named, in the zone of that moment: a zone
          // changed later must not lose it.
          e->copyName = copy->name;
        }
        after.flush |=
            state_.Append(QueueLine(e->id, e->copiedAt, e->stamp, e->copyName), entries_.size());
        log_.Info("Queued for redelivery", {{"file", file}});
        if (mode_ == Mode::Idle) armProbeLocked(settings_.ProbeInterval);
        break;
      case UploadEnd::Refused:
      case UploadEnd::Failed:
      case UploadEnd::Skipped:
      case UploadEnd::Superseded:
        if (e != nullptr) dropLocked(e->id, nullptr, after);
        break;
      case UploadEnd::Cancelled:
        break;  // the state file keeps it for the next start
    }
  }
  finish(std::move(after));
}

void Redelivery::armProbeLocked(std::chrono::milliseconds delay) {
  if (probeArmed_ || stopped_) return;
  probeArmed_ = true;
  double jitter = settings_.ProbeJitter * (2.0 * base::RandomNumber() / 4294967295.0 - 1.0);
  auto d = std::chrono::milliseconds(std::llround(delay.count() * (1.0 + jitter)));
  std::weak_ptr<Redelivery> weak = weak_from_this();
  probeTimer_ = timers_.AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->probe();
  });
}

void Redelivery::ProbeNow() {
  std::lock_guard lock(mu_);
  if (stopped_ || mode_ != Mode::Idle || queued_ == 0) return;
  // A probe already due that fires meanwhile finds the mode taken, and
  // does nothing.
  if (probeTimer_) probeTimer_->Stop();
  probeArmed_ = false;
  armProbeLocked(std::chrono::milliseconds(0));
}

void Redelivery::probe() {
  After after;
  {
    std::lock_guard lock(mu_);
    probeArmed_ = false;
    if (stopped_ || mode_ != Mode::Idle) return;
    warned_ = false;
    roundFirst_ = 0;
    if (!probeNextLocked(after)) return;
  }
  finish(std::move(after));
}

// Tries the next waiting entry after the last one whose probe got no
// answer (wrapping round to the oldest) as the probe; false when none waits.
bool Redelivery::probeNextLocked(After& after) {
  auto it = entries_.upper_bound(probed_);
  for (size_t n = entries_.size(); n > 0; --n, ++it) {
    if (it == entries_.end()) it = entries_.begin();
    Entry& e = it->second;
    if (!e.queued || e.handedOver || inFlight_.count(e.id) != 0) continue;
    // Round once at most: what was tried in this round and is still there
    // (held by an upload of its path) waits for the next.
    if (e.id == roundFirst_) break;
    if (roundFirst_ == 0) roundFirst_ = e.id;
    mode_ = Mode::Probing;
    inFlight_.insert(e.id);
    after.launch.push_back(e);
    return true;
  }
  mode_ = Mode::Idle;
  return false;
}

void Redelivery::startDrainLocked(After& after) {
  mode_ = Mode::Draining;
  answeredInRound_ = false;
  warned_ = false;
  cursor_ = 0;
  if (probeTimer_) probeTimer_->Stop();
  probeArmed_ = false;
  fillWindowLocked(after);
  endDrainIfDoneLocked(after);
}

void Redelivery::fillWindowLocked(After& after) {
  for (auto it = entries_.upper_bound(cursor_);
       it != entries_.end() && inFlight_.size() < settings_.DrainWindow; ++it) {
    cursor_ = it->first;
    const Entry& e = it->second;
    if (!e.queued || e.handedOver || inFlight_.count(it->first) != 0) continue;
    inFlight_.insert(it->first);
    after.launch.push_back(it->second);
  }
}

void Redelivery::onResult(uint64_t id, const RedeliveryResult& r) {
  After after;
  {
    std::lock_guard lock(mu_);
    inFlight_.erase(id);
    bool answered = r.how == RedeliveryEnd::Sent || r.how == RedeliveryEnd::Refused;
    // A refused key tells as little of the record as no answer: it waits
    // for the next round (a right key, or the API taking it again).
    bool noAnswer = r.how == RedeliveryEnd::NoAnswer || r.how == RedeliveryEnd::KeyRefused;
    // The entry may have been struck meanwhile (a newer version's upload).
    if (auto it = entries_.find(id); it != entries_.end()) {
      if (noAnswer && mode_ == Mode::Probing) probed_ = id;  // to the back
      settleLocked(it->second, r, after);
    }
    if (answered && mode_ != Mode::Probing) answeredInRound_ = true;
    if (!stopped_ && r.how != RedeliveryEnd::Cancelled) {
      afterProbeOrSendLocked(id, answered, noAnswer, after);
    }
    idle_.notify_all();  // Stop, and an upload waiting in Starting
  }
  finish(std::move(after));
}

// What the attempt `r` of entry `e` means for it.
void Redelivery::settleLocked(Entry& e, const RedeliveryResult& r, After& after) {
  if (r.freshStamp && (r.how == RedeliveryEnd::NoAnswer || r.how == RedeliveryEnd::KeyRefused)) {
    // Read and found holding the failed bytes: the next probe need not.
    e.stamp = *r.freshStamp;
    after.flush |= state_.Append(QueueLine(e.id, e.copiedAt, e.stamp, e.copyName), entries_.size());
  }
  switch (r.how) {
    case RedeliveryEnd::Sent:
      log_.Info("Redelivered file", {{"file", e.path},
                                     {"waited", std::max<int64_t>(0, nowSecs() - e.failedAt)},
                                     {"status", "uploaded"}});
      if (!r.copyFound.empty()) {
        after.removeCopies.push_back(r.copyFound);
      } else if (!e.copyName.empty() && !routes()->quarantineDir.empty()) {
        after.removeCopies.push_back(copyPath(e));
      } else if (!routes()->quarantineDir.empty() && (e.copyUnknown || e.copiedAt != 0)) {
        // Its copy's name is not known here (its line was lost, or written
        // by an older run in another zone): looked for by form and bytes.
        after.findCopies.emplace_back(e.path, e.digest);
      }
      return dropLocked(e.id, nullptr, after);
    case RedeliveryEnd::Refused:
      return dropLocked(e.id, ("refused with status " + std::to_string(r.status)).c_str(), after);
    case RedeliveryEnd::Failed:
      return dropLocked(e.id, r.error.c_str(), after);
    case RedeliveryEnd::Superseded:
      return dropLocked(e.id, kSuperseded, after);
    case RedeliveryEnd::Rewritten:
      if (!handOver_) return dropLocked(e.id, kSuperseded, after);
      // Sent as the change it is, once settled; that upload strikes it.
      e.handedOver = true;
      after.handOver.emplace_back(e.path, r.changed);
      return;
    case RedeliveryEnd::Gone:
      return dropLocked(e.id, kGone, after);
    case RedeliveryEnd::NoAnswer:
    case RedeliveryEnd::KeyRefused:
      if (!warned_) log_.Warn("Redelivery attempt failed", {{"file", e.path}, {"error", r.error}});
      warned_ = true;
      return;
    case RedeliveryEnd::Busy:       // an upload of the path goes, and strikes it
    case RedeliveryEnd::Cancelled:  // the state file keeps it
      return;
  }
}

void Redelivery::afterProbeOrSendLocked(uint64_t id, bool answered, bool noAnswer, After& after) {
  switch (mode_) {
    case Mode::Probing:
      if (answered) return startDrainLocked(after);
      if (noAnswer) {
        mode_ = Mode::Idle;
        return armProbeLocked(settings_.ProbeInterval);
      }
      // Not sent: that told nothing of the API; try the next (not this one
      // again in this round: one that an upload of its path holds waits for
      // the next round, or for that upload to strike it).
      probed_ = id;
      if (!probeNextLocked(after) && queued_ > 0) armProbeLocked(settings_.ProbeInterval);
      return;
    case Mode::Draining:
      if (noAnswer) {
        mode_ = Mode::Stopping;
      } else {
        fillWindowLocked(after);
      }
      break;
    case Mode::Stopping:
      // An answer to a send still in flight: the API answers, and the one
      // without an answer lost only its own connection (a reset by a
      // server closing it, say). The drain goes on; the record that failed
      // is tried again once it ends (below).
      if (answered) {
        mode_ = Mode::Draining;
        fillWindowLocked(after);
      }
      break;
    case Mode::Idle:
      break;
  }
  endDrainIfDoneLocked(after);
}

// A drain with nothing left in flight is over (also one that found nothing
// to send: every waiting record handed on, say): what still waits is
// probed, at once when the API answered in this round.
void Redelivery::endDrainIfDoneLocked(After& after) {
  if (!inFlight_.empty() || (mode_ != Mode::Draining && mode_ != Mode::Stopping)) return;
  mode_ = Mode::Idle;
  if (queued_ == 0) return;
  // The API answered in this round: what is left lost only its own
  // connection, or the API went away since. A probe at once tells which.
  roundFirst_ = 0;
  if (answeredInRound_ && probeNextLocked(after)) return;
  armProbeLocked(settings_.ProbeInterval);
}

bool Redelivery::finish(After after, bool durable) {
  bool saved = true;
  if (after.flush || durable) {
    saved = state_.Flush([this](const StateFile::Sink& sink,
                                const std::function<void()>& clear) { snapshot(sink, clear); },
                         durable);
    if (state_.Failing()) armStateRetry();
  }
  if (!after.findCopies.empty()) findAndRemove(std::move(after.findCopies));
  if (!after.removeCopies.empty()) queueRemovals(std::move(after.removeCopies));
  for (const auto& [path, changed] : after.handOver) handOver_(path, changed);
  for (Entry& e : after.launch) {
    // Only entries with a route are kept; the attempt holds the routes it
    // borrows from until it ends.
    auto current = routes();
    const Route* route = current->of(e.kind);
    if (route == nullptr) continue;  // the PDF directory was configured away
    // A copy whose name is not known is looked for when the original is gone.
    RedeliveryRequest req{
        e.path,
        e.kind,
        e.digest,
        std::nullopt,
        copyPath(e),
        e.copyUnknown || e.copyName.empty() ? current->quarantineDir : std::string(),
        e.fromEarlierRun};
    if (e.stamp != 0) req.stamp = e.stamp;
    attempts_.Add(1);
    Redeliver(uploader_, log_, current->quarantineDir, settings_.Now, ctx_, std::move(req),
              route->dest, [self = shared_from_this(), id = e.id, current](RedeliveryResult r) {
                self->onResult(id, r);
                self->attempts_.Done();
              });
  }
  return saved;
}

// While the state file cannot be written, tries again about once a
// ProbeInterval-independent minute, also when nothing changes.
void Redelivery::armStateRetry() {
  if (stateRetryArmed_.exchange(true)) return;
  std::weak_ptr<Redelivery> weak = weak_from_this();
  auto timer = timers_.AfterFunc(settings_.StateRetryInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stateRetryArmed_ = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
    }
    self->finish({}, /*durable=*/true);
  });
  std::lock_guard lock(mu_);
  stateRetry_ = std::move(timer);
}

// Looks for the copies of records sent whose copy names are unknown, off
// the upload workers (a listing of the quarantine directory), then removes
// what it found.
void Redelivery::findAndRemove(std::vector<std::pair<std::string, base::Sha256Digest>> records) {
  auto find = [self = shared_from_this(), dir = routes()->quarantineDir,
               records = std::move(records)] {
    std::vector<std::string> found;
    for (const auto& [path, digest] : records) {
      if (auto copy = FindCopy(dir, path, digest, {})) found.push_back(*copy);
    }
    if (!found.empty()) self->queueRemovals(std::move(found));
  };
  if (removals_ == nullptr || !removals_->Post(find)) find();
}

void Redelivery::queueRemovals(std::vector<std::string> copies) {
  {
    std::lock_guard lock(removeMu_);
    toRemove_.insert(toRemove_.end(), std::make_move_iterator(copies.begin()),
                     std::make_move_iterator(copies.end()));
    if (removing_) return;  // the task under way takes these too
    removing_ = true;
  }
  if (!postRemovals()) removeQueued();
}

// Hands removeQueued to the removal lane; false when there is none (or it
// has shut down): the caller removes on its own thread.
bool Redelivery::postRemovals() {
  return removals_ != nullptr &&
         removals_->Post([self = shared_from_this()] { self->removeQueued(); });
}

// Removes what is queued, a batch at a time; the lane's other work (a
// small file's hash) gets its turn between batches.
void Redelivery::removeQueued() {
  constexpr std::size_t kBatch = 64;
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(removeMu_);
      if (toRemove_.empty()) {
        removing_ = false;
        removed_.notify_all();
        return;
      }
      const std::size_t n = std::min(kBatch, toRemove_.size());
      batch.assign(std::make_move_iterator(toRemove_.end() - static_cast<std::ptrdiff_t>(n)),
                   std::make_move_iterator(toRemove_.end()));
      toRemove_.resize(toRemove_.size() - n);
      inRemoval_ = batch;
    }
    removeCopies(batch, log_);
    {
      std::lock_guard lock(removeMu_);
      inRemoval_.clear();
    }
    quarantineChanges_.fetch_add(1, std::memory_order_relaxed);
    if (postRemovals()) return;
  }
}

void Redelivery::snapshot(const StateFile::Sink& sink, const std::function<void()>& clear) {
  std::lock_guard lock(mu_);
  sink(StateFileHeader);
  for (const auto& [id, e] : entries_) {
    sink(FramedLine(AddLine(e)));
    if (e.queued) sink(FramedLine(QueueLine(id, e.copiedAt, e.stamp, e.copyName)));
  }
  clear();
}

}  // namespace tavo::redelivery
