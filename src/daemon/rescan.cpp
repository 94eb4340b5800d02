#include "daemon/rescan.h"

#include <cstdint>

namespace tavo::daemon {

Rescan::Rescan(const std::vector<WatchedDir>& watches, DirLister& lister, FileTime since,
               base::Logger& log)
    : watches_(watches), lister_(lister), since_(since), log_(log), next_(watches.size()) {}

void Rescan::Begin() {
  if (next_ < watches_.size() || listing_ != nullptr) {
    again_ = true;
    return;
  }
  next_ = 0;
}

void Rescan::open() {
  const WatchedDir& w = watches_[next_++];
  log_.Info("Rescanning watched directory after lost events", {{"dir", w.cleanPath}});
  auto listing = lister_.Open(w.cleanPath);
  if (!listing) {
    log_.Warn("Cannot rescan watched directory",
              {{"dir", w.cleanPath}, {"error", listing.error().Message()}});
    return;
  }
  listing_ = std::move(*listing);
}

bool Rescan::Step(size_t budget) {
  for (size_t read = 0; read < budget && Active();) {
    if (listing_ == nullptr && next_ == watches_.size()) {
      // A pass ended while events were lost again: the next one begins.
      again_ = false;
      next_ = 0;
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
    if (!changed || *changed < since_) continue;  // gone meanwhile, or there before the start
    w.debouncer->Handle({w.cleanPath + "/" + name_, Create});
  }
  return Active();
}

void Rescan::Finish() {
  while (Step(SIZE_MAX)) {
  }
}

}  // namespace tavo::daemon
