#include "daemon/watch_progress.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace tavo::daemon {

namespace {

int64_t nsOf(FileTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

FileTime fromNs(int64_t ns) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::nanoseconds(ns)));
}

CatchUpPlan planFor(const base::Result<std::optional<FileTime>>& mark, FileTime now, FileTime boot,
                    const MarkFacts& facts) {
  using Why = CatchUpPlan::Why;
  if (!mark.ok()) {
    if (mark.error().Is<state::MarkUnreadable>()) return {Why::MarkUnreadable, boot};
    return {Why::StateUnusable, std::nullopt};
  }
  // Only a daemon that never ran here leaves the files already there alone.
  if (!mark->has_value()) {
    if (facts.ranBefore) return {Why::MarkMissing, boot};
    return {Why::FirstStart, std::nullopt};
  }
  // A Raspberry Pi has no clock of its own: until NTP answers it may run
  // behind the time the mark was written at. Every change of this boot is
  // stamped after the boot by the clock as it runs now.
  if (**mark > now) return {Why::ClockSetBack, boot};
  // Records written at boot before NTP set the clock carry times up to
  // BootClockLag before the mark, whatever came first: the writer, NTP or
  // the daemon.
  if (!facts.markBoot.empty() && !facts.bootId.empty() && facts.markBoot != facts.bootId &&
      !facts.markAtStop) {
    return {Why::NewBoot, std::min(**mark - facts.slack - BootClockLag, boot)};
  }
  return {Why::Mark, **mark - facts.slack};
}

}  // namespace

CatchUpPlan PlanCatchUp(const base::Result<std::optional<FileTime>>& mark, FileTime now,
                        FileTime boot, const MarkFacts& facts) {
  CatchUpPlan plan = planFor(mark, now, boot, facts);
  plan.slack = facts.slack;
  return plan;
}

WatchProgress::WatchProgress(FileTime floor, std::optional<FileTime> notBefore,
                             state::WatchMark* store, async::TimerQueue* timers, base::Logger& log,
                             async::Duration interval)
    : notBefore_(notBefore),
      store_(store),
      timers_(timers),
      log_(log),
      interval_(interval),
      floor_(floor) {}

uint64_t WatchProgress::keyOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

void WatchProgress::Touched(std::string_view path, FileTime since) {
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = unfinished_.try_emplace(keyOf(path), Slot{nsOf(since), 0});
    if (!added) it->second.sinceNs = std::min(it->second.sinceNs, nsOf(since));
    it->second.gen = nextGen_++;
    arm = !armed_ && !stopped_ && timers_ != nullptr;
    armed_ = armed_ || arm;
  }
  if (!arm) return;
  // Once armed, a burst of any size costs one write a minute: the timer is
  // set on the first path, not pushed back by the next ones.
  auto timer = timers_->AfterFunc(interval_, [this] { onTimer(); });
  std::lock_guard lock(mu_);
  timer_ = std::move(timer);
}

void WatchProgress::SetFloor(FileTime floor) {
  std::lock_guard lock(mu_);
  floor_ = std::max(floor_, floor);
}

void WatchProgress::Hold(std::optional<FileTime> since) {
  std::lock_guard lock(mu_);
  hold_ = since;
}

WatchProgress::Ticket WatchProgress::Begin(std::string_view path) {
  const uint64_t key = keyOf(path);
  std::lock_guard lock(mu_);
  auto it = unfinished_.find(key);
  return {key, it == unfinished_.end() ? 0 : it->second.gen};
}

void WatchProgress::End(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (closing_ || ticket.gen == 0) return;
  auto it = unfinished_.find(ticket.key);
  if (it != unfinished_.end() && it->second.gen == ticket.gen) unfinished_.erase(it);
}

void WatchProgress::Seen(const Ticket& ticket, FileTime changed) {
  std::lock_guard lock(mu_);
  if (closing_ || ticket.gen == 0) return;
  auto it = unfinished_.find(ticket.key);
  if (it != unfinished_.end() && it->second.gen == ticket.gen) it->second.sinceNs = nsOf(changed);
}

void WatchProgress::Settled(std::string_view path, FileTime changed) {
  std::lock_guard lock(mu_);
  auto it = unfinished_.find(keyOf(path));
  if (it != unfinished_.end()) it->second.sinceNs = nsOf(changed);
}

void WatchProgress::Closing() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

FileTime WatchProgress::markLocked() const {
  FileTime mark = floor_;
  if (hold_) mark = std::min(mark, *hold_);
  for (const auto& [key, slot] : unfinished_) mark = std::min(mark, fromNs(slot.sinceNs));
  if (notBefore_) mark = std::max(mark, *notBefore_);
  return mark;
}

FileTime WatchProgress::Floor() const {
  std::lock_guard lock(mu_);
  return floor_;
}

FileTime WatchProgress::Mark() const {
  std::lock_guard lock(mu_);
  return markLocked();
}

std::size_t WatchProgress::Unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_.size();
}

uint64_t WatchProgress::Writes() const { return writes_.load(); }

void WatchProgress::onTimer() {
  FileTime mark;
  const bool held = heldBy_ && heldBy_();  // asked with no lock of ours held
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    timer_.reset();
    if (stopped_) return;
    timerRunning_ = true;
    mark = markLocked();
    // Work still under way moves the mark on when it ends, and a write
    // that failed must be done: look again.
    if (!unfinished_.empty() || hold_ || failing_ || held) armLocked();
  }
  {
    std::lock_guard write(writeMu_);
    bool stopped;
    {
      // Stop may have come meanwhile: the shutdown's own write is the last.
      std::lock_guard lock(mu_);
      stopped = stopped_;
    }
    if (!stopped && !(written_ && *written_ == mark)) writeMark(mark);
  }
  std::lock_guard lock(mu_);
  timerRunning_ = false;
  idle_.notify_all();
}

void WatchProgress::armLocked() {
  if (armed_ || stopped_ || timers_ == nullptr) return;
  armed_ = true;
  timer_ = timers_->AfterFunc(interval_, [this] { onTimer(); });
}

bool WatchProgress::WriteNow(bool atStop) {
  FileTime mark = Mark();
  std::lock_guard write(writeMu_);
  return writeMark(mark, atStop);
}

bool WatchProgress::writeMark(FileTime mark, bool atStop) {
  if (store_ == nullptr) return false;
  if (heldBy_ && heldBy_()) {
    std::lock_guard lock(mu_);
    armLocked();
    return false;
  }
  base::Status st = store_->Write(mark, atStop);
  if (!st.ok()) {
    if (!failedLogged_) logFailed(st.error());
    failedLogged_ = true;
    failing_ = true;
    std::lock_guard lock(mu_);
    armLocked();
    return false;
  }
  failedLogged_ = false;
  failing_ = false;
  written_ = mark;
  ++writes_;
  return true;
}

// The ERROR of a spell of failed writes; `kept` tells the operator that
// the mark is safe in the runtime directory until the next reboot.
void WatchProgress::logFailed(const base::Error& err) {
  if (const auto* kept = err.As<state::MarkKept>()) {
    log_.Error("Failed to write watch mark",
               {{"file", store_->path()}, {"error", err.Message()}, {"kept", kept->path}});
    return;
  }
  log_.Error("Failed to write watch mark", {{"file", store_->path()}, {"error", err.Message()}});
}

void WatchProgress::Stop() {
  std::shared_ptr<async::Timer> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  // A write the timer started runs to its end before the caller goes on.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !timerRunning_; });
}

std::string FormatRFC3339(FileTime t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor, not round
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
  return out + zone;
}

}  // namespace tavo::daemon
