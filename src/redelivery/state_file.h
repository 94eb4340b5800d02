// The list of records waiting to be sent again, written down so that a
// stop, a crash or a power cut loses none of them. The watched file is the
// buffer: an entry holds what identifies the failed version (path, kind,
// digest, when it failed, when its quarantine copy was made), never its
// bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"
#include "upload/upload_run.h"

namespace tavo::redelivery {

/// One record waiting to be sent again.
struct Entry {
  uint64_t id = 0;  ///< grows with every entry: older entries have smaller ids
  upload::BodyKind kind = upload::BodyKind::JSONRecord;
  base::Sha256Digest digest{};  ///< of the version that failed
  int64_t failedAt = 0;         ///< seconds since the epoch, at the first failure
  int64_t copiedAt = 0;         ///< the time in its quarantine copy's name (seconds); 0: no copy
  bool queued = false;          ///< its upload has ended; false while it still retries
  /// Read from the file at start: no upload of this run saw the path, so a
  /// version written since (while the daemon was not running) is sent.
  bool fromEarlierRun = false;
  std::string path;
};

/// The file's first line.
inline constexpr std::string_view StateFileHeader = "tavo-connect redelivery 1\n";

/// An entry's line, as Load reads it back: "A <id> <j|p> <digest> <failedAt>
/// <path>" with the path's bytes below 0x21, "%" and DEL as "%XX".
std::string AddLine(const Entry& e);
/// "Q <id> <copiedAt>": the upload of entry `id` has ended.
std::string QueueLine(uint64_t id, int64_t copiedAt);
/// "D <id>": entry `id` is struck off.
std::string StrikeLine(uint64_t id);
/// `line` as the file holds it: "<crc32 of line, 8 hex digits> <line>\n".
std::string FramedLine(std::string_view line);

/// The state file: an append-only log of checksummed lines ("<crc32> <line>"),
/// one per change; a write that adds an entry is synced before Flush
/// returns (one that only queues or strikes entries is left to the kernel:
/// losing it to a power cut only sends a record once more); a power cut can at worst leave its last
/// line torn, and a torn or damaged line is skipped when the file is read. Once the dead lines
/// outnumber the live entries (plus a margin) the file is written anew from the live list
/// (temporary file, fsync, rename, fsync of the directory), and it is removed when the list is
/// empty: the cost of a change does not grow with the list, and nothing is written while nothing
/// fails.
///
/// The directory is made (mode 0700, owned by the process's user) when the
/// file is first written, and reached without following a link that another
/// user owns.
///
/// Thread safety: Append, Flush and the counters: any thread. Writes are
/// grouped: Append only queues a line; Flush writes everything queued with
/// one write and one sync, on the calling thread, unless another thread is
/// already doing so (it then writes this line too).
class StateFile {
 public:
  /// Writes the live entries to `sink` in pieces, as the file's full text
  /// (header, then one AddLine and, for a queued entry, one QueueLine each,
  /// in order), with the owner's lock held so that it matches the lines
  /// queued so far; then calls `clear` under that lock (see Flush). The
  /// text is never held whole.
  using Sink = std::function<void(std::string_view)>;
  using Snapshot = std::function<void(const Sink& sink, const std::function<void()>& clear)>;

  /// The file `name` in `dir`; `log` takes the ERROR records.
  StateFile(std::string dir, std::string name, base::Logger& log);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  /// The entries an earlier run left, oldest first (an entry whose upload
  /// had not ended counts as queued). A file that cannot be read (not ours,
  /// no header, a read error) is renamed with a stamp
  /// ("redelivery.log.unreadable-20240131-142501") and ERROR "Redelivery
  /// state unreadable, set aside" (`file`, `dest`, `error`) is written; then
  /// none are returned. Call once, before any change.
  std::vector<Entry> Load();

  /// Queues `line` (without checksum or line feed) as one change; `live` is
  /// the number of entries after it. Returns whether the caller should
  /// call Flush once it has released its own lock.
  bool Append(std::string_view line, size_t live);

  /// Writes what is queued and syncs, looping while other threads queue
  /// more; writes the whole list from `snapshot` instead when the dead lines
  /// are due for compaction or the last write failed, and removes the file
  /// when the list is empty. A failure (a full disk) writes ERROR "Failed
  /// to write redelivery state" (`file`, `error`), once until a write
  /// succeeds again; the list in memory goes on, and the next change writes
  /// it whole.
  void Flush(const Snapshot& snapshot);

  /// The path, for records.
  const std::string& path() const { return path_; }
  /// Lines in the file now (header excluded), for tests.
  size_t Lines() const;

 private:
  base::Status writeLocked(const std::string& data, bool sync);
  base::Status rewrite(const Snapshot& snapshot, size_t& lines);
  base::Status removeFile();
  base::Result<int> dirFd();
  base::Result<int> appendFd();
  void setAside(int dir, const base::Error& why);

  const std::string dir_, name_, path_;
  base::Logger& log_;
  mutable std::mutex mu_;  // pending_, live_, lines_, broken_, flushing_
  std::string pending_;
  size_t live_ = 0;
  size_t lines_ = 0;
  bool broken_ = false;  // the last write failed: the next one rewrites all
  bool flushing_ = false;
  // Used by the flushing thread only.
  base::UniqueFd dir_fd_, file_fd_;
  bool failedLogged_ = false;
};

}  // namespace tavo::redelivery
