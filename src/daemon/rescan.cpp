#include "daemon/rescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "base/fs.h"

namespace tavo::daemon {

namespace {

FileTime fromTimespec(const timespec& ts) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Owns a DIR stream.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class SystemListing : public DirListing {
 public:
  SystemListing(std::string dir, DIR* d) : dir_(std::move(dir)), d_(d) {}

  base::Result<bool> Next(std::string& name) override {
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d_.get());
      if (e == nullptr) {
        if (errno != 0) return base::SysError("readdir", dir_, errno);
        return false;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      name.assign(n);
      return true;
    }
  }

  base::Result<FileTime> ChangeTime(const std::string& name) override {
    struct stat st {};
    if (fstatat(dirfd(d_.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::SysError("stat", dir_ + "/" + name, errno);
    }
    return fromTimespec(st.st_ctim);
  }

 private:
  std::string dir_;
  std::unique_ptr<DIR, DirCloser> d_;
};

class SystemLister : public DirLister {
 public:
  base::Result<std::unique_ptr<DirListing>> Open(const std::string& dir) override {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::SysError("open", dir, errno);
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      base::UniqueFd owned(fd);
      return base::SysError("open", dir, err);
    }
    return std::unique_ptr<DirListing>(std::make_unique<SystemListing>(dir, d));
  }
};

}  // namespace

FileTime FileClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return fromTimespec(ts);
}

DirLister& SystemDirLister() {
  static SystemLister lister;
  return lister;
}

Rescan::Rescan(const std::vector<dirWatch>& watches, DirLister& lister, FileTime since,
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
  const dirWatch& w = watches_[next_++];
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
    const dirWatch& w = watches_[next_ - 1];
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
