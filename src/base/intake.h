// Reading files from the watched directories. Other programs write those
// directories, often without privileges, while the daemon runs as root, so
// every entry there is outside input: a symbolic link to a secret, a FIFO
// that blocks whoever opens it, a device that never ends. Everything the
// daemon reads of such a file (hash, emptiness check, request body,
// quarantine copy) goes through WatchedFile.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"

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

/// What tells one content of a file from another without reading it: the
/// file's identity and its times to the nanosecond. Any write moves the
/// change time (ctime), so a changed content never keeps its stamp, except
/// for a write within the same tick of the file system's clock as the stamp
/// was taken (see FileClockNowNs).
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// The time now as the kernel stamps file changes (the coarse real-time
/// clock), in nanoseconds since the epoch: a change made after this call
/// never carries an earlier time.
int64_t FileClockNowNs();

/// A regular file opened read-only from one descriptor. Its directory is
/// reached by OpenDirNoForeignLinks (no link that another user owns is
/// followed on the way), the file is opened relative to it, never through a
/// symbolic link in the last element, and never blocks (a FIFO or device is
/// refused, not waited on). Hard links are allowed.
/// Owns its descriptor; movable, not copyable. Reads use offsets (pread), so
/// several readers of one WatchedFile do not disturb each other.
class WatchedFile {
 public:
  /// Opens `path`, walking its directory anew. Errors: "open <path>:
  /// <reason>" for a missing or unreadable file; "<path>: not a regular
  /// file" (NotRegularFileDetail) for any other kind of entry; the walk's
  /// errors for its directory ("<link>: symbolic link owned by uid <n>
  /// refused", ForeignLinkDetail).
  /// With `dirModes`, also sets it to the permission bits that every
  /// directory on the way to the file has (see OpenDirNoForeignLinks).
  static Result<WatchedFile> Open(const std::string& path, unsigned* dirModes = nullptr);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  /// The size when the file was opened.
  uint64_t size() const { return size_; }
  /// The permission bits (rwx for owner, group and others) when opened.
  unsigned permissions() const { return permissions_; }
  /// The identity and times when opened.
  const FileStamp& stamp() const { return stamp_; }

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
  WatchedFile(UniqueFd fd, std::string path, uint64_t size, unsigned permissions, FileStamp stamp)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        size_(size),
        permissions_(permissions),
        stamp_(stamp) {}

  UniqueFd fd_;
  std::string path_;
  uint64_t size_;
  unsigned permissions_;
  FileStamp stamp_;
};

/// What tells one version of `file` from another, read without its holes:
/// the SHA-256 over each run of data below the size at open (found with
/// SEEK_DATA and SEEK_HOLE; a file system that cannot tell holes gives all
/// of it as data), each as its offset and length (8 bytes each, least
/// significant first) and then its bytes, and last the size. A sparse file
/// costs the reading of its data only, whatever its size. The same bytes
/// laid out with other holes give another digest (a hole reads as zeros):
/// the digest compares versions of one file, not the content of two.
/// `stop` is looked at between pieces of at most 64 KiB: a stop request
/// ends it with Cancelled(). Errors: "read <path>: ...", "seek <path>: ...".
Result<Sha256Digest> DataDigest(const WatchedFile& file, const std::stop_token& stop = {});

/// "8 MiB" for 8 << 20; sizes that are not whole MiB or KiB in bytes ("1000 bytes").
std::string SizeText(uint64_t bytes);

/// How far copies have got, in bytes (see CopyToNewFile); any thread.
using CopyProgress = std::atomic<uint64_t>;

/// Where a new file is made: a name in a directory reached beforehand
/// (usually by OpenDirNoForeignLinks), and the whole path for messages.
struct NewFileAt {
  int dirFd;         ///< the directory; an O_PATH descriptor will do
  std::string name;  ///< one path element
  std::string path;  ///< the path the name stands for, for messages
};

/// Copies `src` (from offset 0 to its size when the copy starts) into a new
/// file `dst.name` of `dst.dirFd` with mode `mode` (less the process's
/// file-creation mask), so that the file is either the whole copy or absent.
/// Holes of `src` stay holes: only its data extents (SEEK_DATA/SEEK_HOLE)
/// are read and written. A copy whose data would not fit in the free space
/// of the destination's file system is not started. The bytes go to a
/// temporary file created exclusively in the same directory, never through
/// a link; after fsync it is renamed over the name (an entry already there,
/// a symbolic link included, is replaced, never followed or written) and
/// the directory is synced. `stop` is looked at between blocks of at most
/// 1 MiB. On any failure the temporary file is removed.
///
/// The data goes to storage as it is written (write-behind: every 8 MiB is
/// started and the 8 MiB before it waited for), so that the sync at the
/// end is short and `written`, when given, grows with what slow storage
/// took rather than what the page cache did: by the bytes of each block.
///
/// Errors: "<op> <dst.path>: <reason>", "read <src>: ...", "<dst.path>:
/// not enough free space for the copy (needs <n>, <m> free)", Cancelled().
Status CopyToNewFile(const WatchedFile& src, const NewFileAt& dst, unsigned mode,
                     const std::stop_token& stop = {}, CopyProgress* written = nullptr);

/// The same into the path `dst`, whose directory is reached by
/// OpenDirNoForeignLinks (its errors as there).
Status CopyToNewFile(const WatchedFile& src, const std::string& dst, unsigned mode,
                     const std::stop_token& stop = {});

}  // namespace tavo::base
