#include "base/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/safe_dir.h"

namespace tavo::base {
namespace {

// Read size for copies: few system calls, little memory per copy, and a
// stop request is seen within one piece.
constexpr size_t kCopyPiece = 1 << 20;

Error notRegular(const std::string& path) {
  return Error(path + ": not a regular file", std::make_shared<const NotRegularFileDetail>());
}

int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

}  // namespace

Result<WatchedFile> WatchedFile::Open(const std::string& path, unsigned* dirModes) {
  auto dir = OpenDirNoForeignLinks(ParentDir(path), MissingDirs::Fail, dirModes);
  if (!dir) return dir.error();
  const std::string name(BaseName(path));
  // Look before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("open", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  // The entry may have been swapped since: never follow a link and never
  // wait on a FIFO, then judge what was actually opened.
  // Reading a file must not write to the storage: without O_NOATIME the
  // kernel records the access time of every new record it reads (allowed
  // for the file's owner and for root; others read without it).
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dir->get(), name.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir->get(), name.c_str(), flags);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENXIO || e == ENODEV) return notRegular(path);
    return SysError("open", path, e);
  }
  UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  return WatchedFile(std::move(owned), path, static_cast<uint64_t>(st.st_size),
                     static_cast<unsigned>(st.st_mode & 0777), stampOf(st));
}

int64_t FileClockNowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return nanos(ts);
}

Result<size_t> WatchedFile::ReadAt(uint64_t offset, char* buf, size_t len) const {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError("read", path_, errno);
  }
}

Result<std::string> WatchedFile::ReadAll(uint64_t limit) const {
  auto tooLarge = [&] { return Error(path_ + ": file is larger than " + SizeText(limit)); };
  if (size_ > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  char buf[16 * 1024];
  for (;;) {
    auto n = ReadAt(out.size(), buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // The file may have grown since it was opened.
    if (out.size() + *n > limit) return tooLarge();
    out.append(buf, *n);
  }
}

Result<uint64_t> WatchedFile::CurrentSize() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return SysError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

std::string SizeText(uint64_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

struct Extent {
  uint64_t off, len;
};

// The next run of data of `fd` at or after `off` and below `size`, or none.
// A file system that cannot tell holes gives the whole rest as data.
Result<std::optional<Extent>> nextData(int fd, uint64_t off, uint64_t size,
                                       const std::string& path) {
  if (off >= size) return std::optional<Extent>();
  off_t data = ::lseek(fd, static_cast<off_t>(off), SEEK_DATA);
  if (data < 0 && errno == ENXIO) return std::optional<Extent>();  // a hole to the end
  if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
    return std::optional<Extent>(Extent{off, size - off});
  }
  if (data < 0) return SysError("seek", path, errno);
  if (static_cast<uint64_t>(data) >= size) return std::optional<Extent>();
  off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) return SysError("seek", path, errno);
  uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
  return std::optional<Extent>(
      Extent{static_cast<uint64_t>(data), end - static_cast<uint64_t>(data)});
}

// The bytes a copy of `src` up to `size` writes: its data, not its holes.
Result<uint64_t> dataBytes(const WatchedFile& src, uint64_t size) {
  uint64_t total = 0;
  for (uint64_t off = 0;;) {
    auto ext = nextData(src.fd(), off, size, src.path());
    if (!ext) return ext.error();
    if (!*ext) return total;
    total += (*ext)->len;
    off = (*ext)->off + (*ext)->len;
  }
}

// "512 bytes", "4.0 KiB", "1.5 MiB", "1024.0 GiB": sizes as an operator
// reads them.
std::string roughSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB"};
  int u = 0;
  uint64_t unit = 1024;
  while (u < 2 && bytes >= unit * 1024) {
    unit *= 1024;
    ++u;
  }
  uint64_t tenths = bytes * 10 / unit;
  if (bytes > UINT64_MAX / 10) tenths = bytes / unit * 10;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[u];
}

Status checkFreeSpace(const NewFileAt& dst, uint64_t need) {
  struct statvfs vfs {};
  if (::fstatvfs(dst.dirFd, &vfs) != 0) return SysError("statfs", dst.path, errno);
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (need <= free) return Ok();
  return Error("copy " + dst.path + ": no space left on device (needs " + roughSize(need) + ", " +
                   roughSize(free) + " free)",
               std::make_shared<const SysErrorDetail>(ENOSPC));
}

// A temporary file beside the destination, removed unless kept.
class TempAt {
 public:
  static Result<TempAt> Create(const NewFileAt& dst, unsigned mode) {
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = dst.name + ".tmp-" + std::to_string(RandomNumber());
      // O_EXCL never opens an existing entry, a symbolic link included.
      int fd = ::openat(dst.dirFd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) return TempAt(dst.dirFd, std::move(name), UniqueFd(fd));
      if (errno != EEXIST) return SysError("open", dst.path, errno);
    }
    return SysError("open", dst.path, EEXIST);
  }
  TempAt(TempAt&& o) noexcept
      : dirFd_(o.dirFd_), name_(std::move(o.name_)), fd_(std::move(o.fd_)), keep_(o.keep_) {
    o.keep_ = true;
  }
  TempAt& operator=(TempAt&&) = delete;
  ~TempAt() {
    if (!keep_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  // fsync, close, rename over `dst.name`, sync of the directory.
  Status Commit(const NewFileAt& dst) {
    if (::fsync(fd_.get()) != 0) return SysError("sync", dst.path, errno);
    if (::close(fd_.release()) != 0) return SysError("close", dst.path, errno);
    if (::renameat(dirFd_, name_.c_str(), dirFd_, dst.name.c_str()) != 0) {
      return SysError("rename", dst.path, errno);
    }
    keep_ = true;
    // Make the rename itself durable.
    UniqueFd dir(::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return Ok();
  }

 private:
  TempAt(int dirFd, std::string name, UniqueFd fd)
      : dirFd_(dirFd), name_(std::move(name)), fd_(std::move(fd)) {}
  int dirFd_;
  std::string name_;
  UniqueFd fd_;
  bool keep_ = false;
};

int pwriteAll(int fd, const char* data, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return 0;
}

// Sends a copy's data to storage while it is written: each window of
// kWindow bytes is started once written, and the one before it waited for.
// The dirty data of a copy stays within two windows, and the final sync has
// little left to do. Failures are not reported here: the final sync
// reports a write that storage refused.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  void Wrote(uint64_t upTo) {
    if (upTo < started_ + kWindow) return;
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(upTo - started_),
                      SYNC_FILE_RANGE_WRITE);
    if (started_ > waited_) {
      ::sync_file_range(
          fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    waited_ = started_;
    started_ = upTo;
  }

 private:
  static constexpr uint64_t kWindow = 8 << 20;
  int fd_;
  uint64_t started_ = 0, waited_ = 0;
};

// Copies the data extents of `src` below `size` into `out` at the same
// offsets; lowers `size` when the file turns out shorter.
Status copyExtents(const WatchedFile& src, int out, uint64_t& size, const std::string& dstPath,
                   const std::stop_token& stop, CopyProgress* written) {
  auto buf = std::make_unique<char[]>(kCopyPiece);
  WriteBehind behind(out);
  for (uint64_t off = 0;;) {
    auto ext = nextData(src.fd(), off, size, src.path());
    if (!ext) return ext.error();
    if (!*ext) return Ok();
    const uint64_t end = (*ext)->off + (*ext)->len;
    for (uint64_t at = (*ext)->off; at < end;) {
      if (stop.stop_requested()) return Cancelled();
      auto n =
          src.ReadAt(at, buf.get(), static_cast<size_t>(std::min<uint64_t>(kCopyPiece, end - at)));
      if (!n) return n.error();
      if (*n == 0) {  // shrunk while being copied: the copy ends where it did
        size = at;
        return Ok();
      }
      if (int e = pwriteAll(out, buf.get(), *n, at); e != 0) return SysError("write", dstPath, e);
      at += *n;
      behind.Wrote(at);
      if (written != nullptr) written->fetch_add(*n);
    }
    off = end;
  }
}

}  // namespace

Status CopyToNewFile(const WatchedFile& src, const NewFileAt& dst, unsigned mode,
                     const std::stop_token& stop, CopyProgress* written) {
  auto size = src.CurrentSize();
  if (!size) return size.error();
  auto need = dataBytes(src, *size);
  if (!need) return need.error();
  if (Status s = checkFreeSpace(dst, *need); !s) return s;
  auto tmp = TempAt::Create(dst, mode);
  if (!tmp) return tmp.error();
  uint64_t end = *size;
  if (Status s = copyExtents(src, tmp->fd(), end, dst.path, stop, written); !s) return s;
  // The holes after the last data, up to the size.
  if (::ftruncate(tmp->fd(), static_cast<off_t>(end)) != 0)
    return SysError("write", dst.path, errno);
  return tmp->Commit(dst);
}

Result<Sha256Digest> DataDigest(const WatchedFile& file, const std::stop_token& stop) {
  constexpr size_t kPiece = 64 * 1024;
  Sha256Hasher hash;
  std::vector<char> piece;
  const uint64_t size = file.size();
  for (uint64_t off = 0;;) {
    if (stop.stop_requested()) return Cancelled();
    auto ext = nextData(file.fd(), off, size, file.path());
    if (!ext) return ext.error();
    if (!*ext) break;
    const Extent run = **ext;
    hash.UpdateNumber(run.off);
    hash.UpdateNumber(run.len);
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, run.len)));
    for (uint64_t at = run.off, end = run.off + run.len; at < end;) {
      if (stop.stop_requested()) return Cancelled();
      auto n =
          file.ReadAt(at, piece.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, end - at)));
      if (!n) return n.error();
      if (*n == 0) break;  // cut short since it was opened
      hash.Update(piece.data(), *n);
      at += *n;
    }
    off = run.off + run.len;
  }
  hash.UpdateNumber(size);
  return hash.Final();
}

Status CopyToNewFile(const WatchedFile& src, const std::string& dst, unsigned mode,
                     const std::stop_token& stop) {
  auto dir = OpenDirNoForeignLinks(ParentDir(dst));
  if (!dir) return dir.error();
  return CopyToNewFile(src, NewFileAt{dir->get(), std::string(BaseName(dst)), dst}, mode, stop);
}

}  // namespace tavo::base
