// Lexical paths and small file helpers. Errors carry the system's wording
// behind the operation and the path ("open /x: permission denied").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

/// A new file beside `path` (same directory) under a random name, created
/// exclusively with `mode` less the file-creation mask: it never opens an
/// existing entry and never writes through a link. Returns the descriptor
/// and the temporary name. Errors name `path` ("open <path>: ...").
Result<std::pair<UniqueFd, std::string>> CreateTempBeside(const std::string& path, unsigned mode);

/// Makes the temporary file `tmp` (written through `fd`) the file `path`:
/// fsync, close, rename over `path` (an entry there is replaced, never
/// followed), fsync of the directory. On failure `tmp` is removed and the
/// error names `path` ("sync <path>: ...").
Status CommitTemp(UniqueFd fd, const std::string& tmp, const std::string& path);

/// A random number from the kernel's source (getrandom), for unguessable
/// temporary names. Never fails: it waits out an interrupted call.
uint32_t RandomNumber();

/// write(2) until all of `data` is written or an error occurs (EINTR retried).
/// Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

}  // namespace tavo::base
