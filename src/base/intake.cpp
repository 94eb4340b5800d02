#include "base/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tavo::base {
namespace {

// Read size for copies: few system calls, little memory per copy.
constexpr size_t kCopyPiece = 64 * 1024;

Error notRegular(const std::string& path) {
  return Error(path + ": not a regular file", std::make_shared<const NotRegularFileDetail>());
}

}  // namespace

Result<WatchedFile> WatchedFile::Open(const std::string& path) {
  // Look before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  // The entry may have been swapped since: never follow a link and never
  // wait on a FIFO, then judge what was actually opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENXIO || e == ENODEV) return notRegular(path);
    return SysError("open", path, e);
  }
  UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  return WatchedFile(std::move(owned), path, static_cast<uint64_t>(st.st_size),
                     static_cast<unsigned>(st.st_mode & 0777));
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

Status CopyToNewFile(const WatchedFile& src, const std::string& dst, unsigned mode) {
  auto created = CreateTempBeside(dst, mode);
  if (!created) return created.error();
  UniqueFd& fd = created->first;
  const std::string& tmp = created->second;
  auto buf = std::make_unique<char[]>(kCopyPiece);
  for (uint64_t off = 0;;) {
    auto n = src.ReadAt(off, buf.get(), kCopyPiece);
    if (!n) {
      ::unlink(tmp.c_str());
      return n.error();
    }
    if (*n == 0) break;
    if (int e = WriteAll(fd.get(), std::string_view(buf.get(), *n)); e != 0) {
      ::unlink(tmp.c_str());
      return SysError("write", dst, e);
    }
    off += *n;
  }
  return CommitTemp(std::move(fd), tmp, dst);
}

}  // namespace tavo::base
