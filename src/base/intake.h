// Reading files from the watched directories. Other programs write those
// directories, often without privileges, while the daemon runs as root, so
// every entry there is outside input: a symbolic link to a secret, a FIFO
// that blocks whoever opens it, a device that never ends. Everything the
// daemon reads of such a file (hash, emptiness check, request body,
// quarantine copy) goes through WatchedFile.
#pragma once

#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/result.h"

namespace tavo::base {

/// Detail of the error for an entry that is not a regular file: a symbolic
/// link (never followed), FIFO, socket, device or directory.
struct NotRegularFileDetail : ErrorDetail {};

/// Whether `err` (or a cause) says the entry is not a regular file.
inline bool IsNotRegularFile(const Error& err) { return err.Is<NotRegularFileDetail>(); }

/// The one record for such an entry, whichever step met it: WARN "Skipping
/// file that is not a regular file" with `file`.
inline void LogSkippedNotRegular(Logger& log, const std::string& path) {
  log.Warn("Skipping file that is not a regular file", {{"file", path}});
}

/// A regular file opened read-only from one descriptor. The open never
/// follows a symbolic link in the last element of the path and never blocks
/// (a FIFO or device is refused, not waited on). Hard links are allowed.
/// Owns its descriptor; movable, not copyable. Reads use offsets (pread), so
/// several readers of one WatchedFile do not disturb each other.
class WatchedFile {
 public:
  /// Opens `path`. Errors: "open <path>: <reason>" for a missing or
  /// unreadable file; "<path>: not a regular file" (NotRegularFileDetail)
  /// for any other kind of entry.
  static Result<WatchedFile> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  /// The size when the file was opened.
  uint64_t size() const { return size_; }
  /// The permission bits (rwx for owner, group and others) when opened.
  unsigned permissions() const { return permissions_; }

  /// The whole content, read from offset 0. A file larger than `limit`
  /// bytes is not read: "<path>: file is larger than 8 MiB". Errors also:
  /// "read <path>: <reason>".
  Result<std::string> ReadAll(uint64_t limit) const;

  /// Up to `len` bytes at `offset` into `buf`; 0 at the end of the file.
  /// Errors: "read <path>: <reason>".
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const;

  /// The size now (the file may have changed since it was opened).
  /// Errors: "stat <path>: <reason>".
  Result<uint64_t> CurrentSize() const;

 private:
  WatchedFile(UniqueFd fd, std::string path, uint64_t size, unsigned permissions)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size), permissions_(permissions) {}

  UniqueFd fd_;
  std::string path_;
  uint64_t size_;
  unsigned permissions_;
};

/// "8 MiB" for 8 << 20; sizes that are not whole MiB or KiB in bytes ("1000 bytes").
std::string SizeText(uint64_t bytes);

/// Copies every byte of `src` (from offset 0) into a new file `dst` with
/// mode `mode` (less the process's file-creation mask), so that `dst` is
/// either the whole copy or absent. The bytes go to a temporary file created
/// exclusively in `dst`'s directory, never through a link; after fsync it is
/// renamed over `dst` (an entry already at `dst`, a symbolic link included,
/// is replaced, never followed or written). On any failure the temporary
/// file is removed. Errors: "<op> <dst>: <reason>" or "read <src>: ...".
Status CopyToNewFile(const WatchedFile& src, const std::string& dst, unsigned mode);

}  // namespace tavo::base
