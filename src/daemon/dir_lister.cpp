#include "daemon/dir_lister.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs.h"
#include "base/safe_dir.h"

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
      // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the
      // two apart.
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
  // Used for error texts only; lookups go through the stream's descriptor.
  std::string dir_;
  std::unique_ptr<DIR, DirCloser> d_;
};

class SystemLister : public DirLister {
 public:
  base::Result<std::unique_ptr<DirListing>> Open(const std::string& dir) override {
    // The directory the safe walk reaches is listed, never the path: a
    // parent swapped for a user's link would show root's files to the log.
    auto reached = base::OpenDirNoForeignLinks(dir);
    if (!reached) return reached.error();
    // The stream takes over its descriptor, so it needs one apart from that held by `reached`.
    int fd = openat(reached->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::SysError("open", dir, errno);
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      // fdopendir takes ownership only on success; after a failure the descriptor must be closed
      // here.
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

FileTime BootTime() {
  timespec up{};
  clock_gettime(CLOCK_BOOTTIME, &up);
  // With the clock at 1000 s and 300 s since boot, this gives 700 s.
  return FileClockNow() -
         std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(up.tv_sec) +
                                                        std::chrono::nanoseconds(up.tv_nsec));
}

std::optional<FileTime> ChangeTimeOf(const std::string& path) {
  struct stat st {};
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return fromTimespec(st.st_ctim);
}

std::string BootId() {
  base::UniqueFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[64];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // A uuid: anything else is not trusted to tell boots apart.
  if (id.size() != 36 || id.find_first_not_of("0123456789abcdef-") != std::string::npos) return {};
  return id;
}

FileTime::duration ChangeTimeGrain(const std::string& dir) {
  // FAT and exFAT, and vfat's NTFS and SMB cousins where times are rounded.
  constexpr long kMsdos = 0x4d44, kExfat = 0x2011BAB0, kNtfs = 0x5346544e, kFuse = 0x65735546,
                 kSmb2 = 0xfe534d42, kCifs = 0xff534d42;
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return std::chrono::seconds(2);
  const long type = static_cast<long>(fs.f_type);
  for (long coarse : {kMsdos, kExfat, kNtfs, kFuse, kSmb2, kCifs}) {
    if (type == coarse) return std::chrono::seconds(2);
  }
  return FileTime::duration::zero();
}

DirLister& SystemDirLister() {
  static SystemLister lister;
  return lister;
}

}  // namespace tavo::daemon
