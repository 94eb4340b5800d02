/*
 * Cleans and splits paths as plain text, and reads, creates and replaces files through owned
 * descriptors. An atomic write goes through CreateTempBeside, fchmod, WriteAll and CommitTemp in
 * that order, so the target name changes only at the final rename. Failed system calls come back
 * as SysError values naming the caller's path, not the temporary one.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavo::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self check, a self-move would release the descriptor and then store it back by way
  // of reset. Releasing the source first leaves one owner.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

uint32_t RandomNumber() {
  uint32_t n = 0;
  // Repeats on an error as well as on a short count, so n is filled completely before it is used.
  while (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
  }
  return n;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part: 10 bytes with 4 written leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" pushes "a", pops it, keeps the second ".." and gives "../b"; "/../b" gives
      // "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;  // ".." right after the root is dropped
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/x" the slash is at 0, so one character is kept and the parent is "/" rather than an
  // empty text.
  return CleanPath(path.substr(0, slash == 0 ? 1 : slash));
}

std::string_view Extension(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  // "x.tar.gz" gives ".gz", and ".profile" gives its whole name.
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

Status EnsureDir(const std::string& dir) {
  // The system would take the path only up to a NUL and make or find
  // another directory than the one asked for.
  if (dir.find('\0') != std::string::npos) return SysError("mkdir", dir, EINVAL);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  // Create the missing parents first, then this directory.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Each call passes a shorter prefix, and the recursion ends at an existing directory, at a
    // name without a slash or at the root.
    if (Status s = EnsureDir(trimmed.substr(0, slash)); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), 0755) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int e = errno;
    // Another process may have created it in the meantime.
    if (e == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, e);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size only saves reallocations; the loop reads until end of file, so a file that grows or
    // reports no size is still read whole.
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::pair<UniqueFd, std::string>> CreateTempBeside(const std::string& path, unsigned mode) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string tmp = path + ".tmp-" + std::to_string(RandomNumber());
    // O_EXCL never opens an existing entry, a symbolic link included.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<UniqueFd, std::string>(UniqueFd(fd), tmp);
    // Only a name collision is worth another random name; other errors would most likely repeat.
    if (errno != EEXIST) return SysError("open", path, errno);
  }
  return SysError("open", path, EEXIST);
}

Status CommitTemp(UniqueFd fd, const std::string& tmp, const std::string& path) {
  // The caller passes errno by value, so the unlink cannot change the error that is reported.
  auto fail = [&](const char* op, int err) -> Status {
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  // Synced before the rename, so that after a crash the final name does not lead to content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Ownership is given up before closing, or the destructor would close the same number again,
  // which another thread may have reused by then.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable.
  UniqueFd dir(::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place under its name.
  if (dir.valid()) ::fsync(dir.get());
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  auto created = CreateTempBeside(path, mode);
  if (!created) return created.error();
  UniqueFd& fd = created->first;
  const std::string& tmp = created->second;
  auto fail = [&](const char* op, int err) -> Status {
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (int e = WriteAll(fd.get(), content); e != 0) return fail("write", e);
  return CommitTemp(std::move(fd), tmp, path);
}

}  // namespace tavo::base
