/*
 * Lists the watched directories a few entries at a time and hands recently changed files to their
 * debouncers. Beginning a rescan or a catch-up only sets up a pass; Step does the work, opening
 * one directory after another and ending the pass after the last. A rescan asked for during a pass
 * is remembered and started when that pass ends. The progress object, when set, is held at the
 * pass's moment until no pass follows.
 */
#include "daemon/rescan.h"

#include <cstdint>

#include "daemon/watch_progress.h"

namespace tavo::daemon {

Rescan::Rescan(const std::vector<WatchedDir>& watches, DirLister& lister, FileTime since,
               base::Logger& log)
    : watches_(watches),
      lister_(lister),
      since_(since),
      log_(log),
      next_(watches.size()),
      passSince_(since) {}

void Rescan::startPass(FileTime since, bool catchUp) {
  running_ = true;
  next_ = 0;
  passSince_ = since;
  catchUp_ = catchUp;
  handed_ = 0;
  if (!catchUp) skip_ = nullptr;
  // Until every entry is reached, changes since `since` may not have been
  // handed on.
  if (progress_ != nullptr) progress_->Hold(since);
}

void Rescan::endPass() {
  running_ = false;
  if (catchUp_) {
    log_.Info("Catching up on files changed while not watching",
              {{"since", FormatRFC3339(passSince_)}, {"files", static_cast<int64_t>(handed_)}});
    catchUp_ = false;
    skip_ = nullptr;
  }
  // The next pass replaces the hold with its own, so there is no gap in which the progress is
  // released.
  if (again_) {
    // Events were lost again during this listing: a rescan begins.
    again_ = false;
    startPass(since_, false);
  } else if (progress_ != nullptr) {
    progress_->Hold(std::nullopt);
  }
}

void Rescan::Begin() {
  if (Active()) {
    again_ = true;
    return;
  }
  startPass(since_, false);
}

void Rescan::CatchUp(FileTime since, std::function<bool(const std::string&)> skip) {
  skip_ = std::move(skip);
  startPass(since, true);
}

void Rescan::open() {
  // Advanced before the open, so a directory that fails is passed over instead of being tried
  // again.
  const WatchedDir& w = watches_[next_++];
  if (!catchUp_) {
    log_.Info("Rescanning watched directory after lost events", {{"dir", w.cleanPath}});
  }
  auto listing = lister_.Open(w.cleanPath);
  if (!listing) {
    log_.Warn("Cannot rescan watched directory",
              {{"dir", w.cleanPath}, {"error", listing.error().Message()}});
    return;
  }
  listing_ = std::move(*listing);
}

// Only entries read count against the budget; opening a directory or ending a pass is free. One
// call may therefore finish a pass and go on into the rescan that follows it.
bool Rescan::Step(size_t budget) {
  for (size_t read = 0; read < budget && Active();) {
    if (listing_ == nullptr && next_ == watches_.size()) {
      endPass();
      continue;
    }
    if (listing_ == nullptr) {
      open();
      continue;
    }
    const WatchedDir& w = watches_[next_ - 1];
    auto more = listing_->Next(name_);
    if (!more || !*more) {
      if (!more) {
        log_.Warn("Cannot rescan watched directory",
                  {{"dir", w.cleanPath}, {"error", more.error().Message()}});
      }
      listing_.reset();
      continue;
    }
    ++read;
    // The name first: only entries the directory uploads are worth a stat.
    if (!HasExtension(name_, w.ext)) continue;
    auto changed = listing_->ChangeTime(name_);
    if (!changed || *changed < passSince_) continue;  // gone meanwhile, or untouched since
    std::string path = w.cleanPath + "/" + name_;
    if (skip_ && skip_(path)) continue;
    // Must come before the debouncer call, which moves path away.
    if (progress_ != nullptr) progress_->Touched(path, *changed);
    w.debouncer->Handle({std::move(path), Create});
    ++handed_;
  }
  return Active();
}

void Rescan::Finish() {
  while (Step(SIZE_MAX)) {
  }
}

}  // namespace tavo::daemon
