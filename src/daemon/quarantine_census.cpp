#include "daemon/quarantine_census.h"

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "upload/quarantine.h"

namespace tavo::daemon {

QuarantineCensus::QuarantineCensus(Dir dir, DirLister& lister, Awaited awaited, Changes changes,
                                   base::Logger& log, std::chrono::milliseconds interval)
    : dir_(std::move(dir)),
      lister_(lister),
      awaited_(std::move(awaited)),
      changes_(std::move(changes)),
      log_(log),
      interval_(interval) {}

void QuarantineCensus::Round(Clock::time_point now) {
  const bool due = !listedAt_ || now - *listedAt_ >= interval_;
  if (due || changes_() != changesSeen_ || dir_() != listed_) Count(now);
}

void QuarantineCensus::Count(Clock::time_point now) {
  listedAt_ = now;
  // Taken before the awaited names: a change after it lists again.
  changesSeen_ = changes_();
  const std::unordered_set<std::string> awaited = awaited_();
  listed_ = dir_();
  Tally tally;
  if (listed_.empty()) {  // quarantine disabled: nothing is kept
    std::lock_guard lock(mu_);
    tally_ = tally;
    return;
  }
  auto listing = lister_.Open(listed_);
  std::string name;
  // The newest by the time in the names, worked out once at the end.
  std::optional<uint64_t> newestKey;
  base::Status failed = base::Ok();
  if (!listing.ok()) {
    // A quarantine directory not made yet holds nothing.
    if (base::ErrnoOf(listing.error()) != ENOENT) failed = listing.error();
  } else {
    for (;;) {
      auto more = (*listing)->Next(name);
      if (!more.ok()) {
        failed = more.error();
        break;
      }
      if (!*more) break;
      // Hidden names are no copies (an editor's or a copy tool's own).
      if (name.empty() || name[0] == '.' || awaited.count(name) != 0) continue;
      ++tally.needPerson;
      if (auto key = upload::quarantineStampKey(name)) {
        if (!newestKey || *key > *newestKey) newestKey = key;
      } else if (auto changed = (*listing)->ChangeTime(name); changed.ok()) {
        if (!tally.newest || *changed > *tally.newest) tally.newest = *changed;
      }
    }
  }
  if (newestKey) {
    const auto made = upload::quarantineStampTime(*newestKey);
    if (!tally.newest || made > *tally.newest) tally.newest = made;
  }
  if (!failed.ok()) {
    // Once until a listing succeeds again; the count keeps what it had.
    if (!std::exchange(warned_, true)) {
      log_.Warn("Failed to count quarantine copies",
                {{"dir", listed_}, {"error", failed.error().Message()}});
    }
    return;
  }
  warned_ = false;
  std::lock_guard lock(mu_);
  tally_ = std::move(tally);
}

QuarantineCensus::Tally QuarantineCensus::Read() const {
  std::lock_guard lock(mu_);
  return tally_;
}

}  // namespace tavo::daemon
