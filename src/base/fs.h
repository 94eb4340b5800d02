// Lexical paths and small file helpers. Errors carry the system's wording
// behind the operation and the path ("open /x: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo::base {

/// Lexical cleaning, no file-system access: runs of "/" become one, "."
/// elements go, ".." removes the element before it (unless that is ".."),
/// ".." right after the root goes, a trailing "/" goes unless the path is
/// "/", and an empty result is ".".
std::string CleanPath(std::string_view path);

/// Everything after the last "/" (the whole text when there is none).
std::string_view BaseName(std::string_view path);

/// The cleaned text before the last "/", or "." when there is no "/".
std::string ParentDir(std::string_view path);

/// The suffix of the base name from its last "." (dot included), or "".
std::string_view Extension(std::string_view path);

/// Creates `dir` and every missing parent with mode 0755 (less umask). An
/// existing directory is success. Errors: "mkdir <path>: <reason>"; a path
/// holding a NUL byte is refused ("invalid argument").
Status EnsureDir(const std::string& dir);

/// The whole content of a file. Errors: "open <path>: ..." / "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

/// Copies `src` to `dst` (created 0644 less umask, or truncated keeping its
/// mode), then fsyncs `dst`. A partly written `dst` stays when copying fails.
Status CopyFile(const std::string& src, const std::string& dst);

/// Replaces `path` atomically with `content` and mode `mode`: a temporary
/// file in the same directory, created with `mode` from the start, is
/// written, fsynced and renamed over `path`; the directory is then fsynced.
/// On any failure the temporary file is removed and `path` is unchanged;
/// errors name `path` ("open /etc/x.json: permission denied").
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);

/// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// write(2) until all of `data` is written or an error occurs (EINTR retried).
/// Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

}  // namespace tavo::base
