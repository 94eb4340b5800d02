/*
 * Turns a snapshot of facts into one line of text and sends it when it differs from the last one.
 * StatusLine only formats what it is given; StatusReporter decides when to call it. Changed arms
 * timer_, whose callback runs publish; while an outage is still too young to report, publish arms
 * cross_, which leads back to Changed. mu_ guards the last line, its time, both timers and the
 * stop flag, while pending_ lets a burst of changes return without locking.
 */
#include "daemon/status.h"

#include <ctime>
#include <utility>

namespace tavo::daemon {

namespace {

std::tm localOf(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Holds for 0 to 99 only: 7 gives "07".
std::string twoDigits(int n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// "09:12", or "09:12:05" with seconds; a moment of another day than `now`
// leads with its date.
std::string clockText(WallTime t, WallTime now, bool seconds) {
  const std::tm tm = localOf(t);
  const std::tm today = localOf(now);
  std::string text;
  // The year is compared too, since the same day number recurs every year.
  if (tm.tm_year != today.tm_year || tm.tm_yday != today.tm_yday) {
    text = std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" +
           twoDigits(tm.tm_mday) + " ";
  }
  text += twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min);
  if (seconds) text += ":" + twoDigits(tm.tm_sec);
  return text;
}

// 1204 as "1,204".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For "1204" the comma falls before index 1, where three digits remain; i > 0 keeps "204" from
    // starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// What the API does wrong, and what could not be applied: the line's lead.
std::string troubles(const StatusFacts& f, WallTime now, std::chrono::seconds unreachableAfter) {
  std::string lead;
  if (f.keyRefusedSince) {
    lead = "API refuses this station's key since " + clockText(*f.keyRefusedSince, now, false) +
           " (" + std::to_string(f.keyRefusedStatus) + "); ";
  }
  if (f.configNotApplied) lead += "Configuration not reloaded (" + *f.configNotApplied + "); ";
  // Only while something still waits to be sent: an API that nobody asks
  // is no trouble.
  const bool pending = f.waiting > 0 || f.retrying > 0;
  // Exactly unreachableAfter already counts, the complement of the test in publish that arms
  // cross_.
  if (f.noAnswerSince && pending && now - *f.noAnswerSince >= unreachableAfter) {
    lead += f.noAnswerWhy.kind == upload::NoAnswerKind::CertificateNotTrusted
                ? "API's certificate not trusted since "
                : "API unreachable since ";
    lead += clockText(*f.noAnswerSince, now, false);
    if (!f.noAnswerWhy.text.empty()) lead += " (" + f.noAnswerWhy.text + ")";
    lead += "; ";
  }
  return lead;
}

}  // namespace

std::string StatusLine(const StatusFacts& f, WallTime now, std::chrono::seconds unreachableAfter) {
  std::string line = troubles(f, now, unreachableAfter);
  line += "Watching " + std::to_string(f.directories) +
          (f.directories == 1 ? " directory; " : " directories; ");
  line += (f.sent == 0 ? std::string("none") : grouped(f.sent)) + " sent since " +
          clockText(f.since, now, false);
  if (f.lastSent) line += ", last " + clockText(*f.lastSent, now, true);
  if (f.waiting > 0) {
    line += "; " + grouped(f.waiting) + " waiting for redelivery";
    if (f.oldestWaiting) line += " (oldest since " + clockText(*f.oldestWaiting, now, false) + ")";
  }
  if (f.needPerson > 0) {
    line += "; " + grouped(f.needPerson) + " in quarantine " +
            (f.needPerson == 1 ? "needs" : "need") + " a person";
    if (f.newestNeedPerson) line += " (newest " + clockText(*f.newestNeedPerson, now, false) + ")";
  }
  return line;
}

StatusReporter::StatusReporter(Notifier& notifier, async::TimerQueue& timers,
                               std::function<StatusFacts()> facts, Settings settings)
    : notifier_(notifier),
      timers_(timers),
      facts_(std::move(facts)),
      settings_(std::move(settings)) {}

StatusReporter::~StatusReporter() { Stop(); }

void StatusReporter::Stop() {
  // publish holds mu_ through its send, so taking it here waits for that send; a callback that
  // gets the lock later finds stopped_ set.
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_) timer_->Stop();
  if (cross_) cross_->Stop();
}

WallTime StatusReporter::wallNow() const {
  return settings_.now ? settings_.now() : std::chrono::system_clock::now();
}

void StatusReporter::Changed() {
  // One send is pending at most; a burst of changes costs one atomic each.
  if (pending_.exchange(true)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  async::Duration delay = settings_.settle;
  if (lastSentAt_) {
    const auto next = *lastSentAt_ + settings_.minInterval;
    // With an interval of 5 s and a settle of 1 s, a line sent 2 s ago gives 3 s, one sent 6 s ago
    // gives 1 s.
    if (next - Steady::now() > delay) delay = next - Steady::now();
  }
  armLocked(timer_, delay, true);
}

void StatusReporter::Refresh() {
  // Runs before mu_ is taken, so the hook may itself call Changed.
  if (settings_.onRound) settings_.onRound();
  {
    // The scope ends before Changed, which locks mu_ again; the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (stopped_ || lineLocked() == last_) return;
  }
  Changed();
}

std::string StatusReporter::lineLocked() {
  return StatusLine(facts_(), wallNow(), settings_.unreachableAfter);
}

std::string StatusReporter::Take() {
  std::lock_guard lock(mu_);
  // Nothing is sent here: the caller must send the line, as publish will skip an identical one.
  std::string line = lineLocked();
  last_ = line;
  lastSentAt_ = Steady::now();
  return line;
}

void StatusReporter::armLocked(std::shared_ptr<async::Timer>& timer, async::Duration d, bool send) {
  // A reused timer keeps its first callback, so each timer must be passed with the same `send`
  // every time.
  if (timer) {
    timer->Reset(d);
    return;
  }
  std::weak_ptr<StatusReporter> weak = weak_from_this();
  timer = timers_.AfterFunc(d, [weak, send] {
    auto self = weak.lock();
    if (!self) return;
    if (send) {
      self->publish();
    } else {
      self->Changed();
    }
  });
}

void StatusReporter::publish() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Cleared before the facts are read, so that a change arriving during the send arms another one
  // instead of being lost.
  pending_.store(false);
  const StatusFacts facts = facts_();
  const WallTime now = wallNow();
  const std::string line = StatusLine(facts, now, settings_.unreachableAfter);
  if (line != last_) {
    notifier_.Notify("STATUS=" + line);
    last_ = line;
    lastSentAt_ = Steady::now();
  }
  // An API that stopped answering is told once it has been gone a while,
  // even when nothing else happens meanwhile.
  if (facts.noAnswerSince && now - *facts.noAnswerSince < settings_.unreachableAfter) {
    // An outage 10 s old with a limit of 30 s arms 20 s. The callback goes through Changed, so
    // minInterval still holds.
    armLocked(cross_, settings_.unreachableAfter - (now - *facts.noAnswerSince), false);
  }
}

}  // namespace tavo::daemon
