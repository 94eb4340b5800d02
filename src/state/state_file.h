// The list of records waiting to be sent again, written down so that a
// stop, a crash or a power cut loses none of them. The watched file is the
// buffer: an entry holds what identifies the failed version (path, kind,
// digest, the file's stamp, when it failed, when its quarantine copy was
// made), never its bytes. The rules for a full disk, a power cut and the
// clock are those of state/state.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"
#include "upload/requests.h"

namespace tavo::state {

/// One record waiting to be sent again.
struct Entry {
  uint64_t id = 0;  ///< grows with every entry: older entries have smaller ids
  upload::BodyKind kind = upload::BodyKind::JSONRecord;
  base::Sha256Digest digest{};  ///< of the version that failed
  /// StampKey of the file's stamp when it held that version, when one can
  /// be trusted (taken before the digest, and older than the file system's
  /// clock then): an unchanged stamp proves the version unread. 0: none.
  uint64_t stamp = 0;
  int64_t failedAt = 0;  ///< seconds since the epoch, at the first failure
  int64_t copiedAt = 0;  ///< the time in its quarantine copy's name (seconds); 0: no copy
  /// Its quarantine copy's name as made (in the zone of that moment), kept
  /// so that a later zone change finds it; empty: none, or an older line.
  std::string copyName;
  /// Read without the line that says how its upload ended (lost at a power
  /// cut): whether a copy was made, and its name, are unknown, and the copy
  /// is looked for by its name's form and bytes (see FindCopy).
  bool copyUnknown = false;
  bool queued = false;  ///< its upload has ended; false while it still retries
  /// Read from the file at start: no upload of this run saw the path, so a
  /// version written since (while the daemon was not running) is handed to
  /// the watch like any change.
  bool fromEarlierRun = false;
  /// Handed to the watch as written again (see Redelivery::OnRewritten):
  /// not tried again in this run. In memory only.
  bool handedOver = false;
  std::string path;
};

/// The file's first line.
inline constexpr std::string_view StateFileHeader = "tavo-connect redelivery 1\n";

/// An entry's line, as Load reads it back: "A <id> <j|p> <digest> <failedAt>
/// <path>" with the path's bytes below 0x21, "%" and DEL as "%XX".
std::string AddLine(const Entry& e);
/// A file's stamp as 64 bits (never 0): what the list keeps of it.
uint64_t StampKey(const base::FileStamp& stamp);
/// "Q <id> <copiedAt>", then " <stamp>" in hexadecimal when `stamp` is not
/// 0, or " <stamp> <copy name>" (escaped as a path) when `copyName` is not
/// empty: the upload of entry `id` has ended (a reader that does not know
/// the stamp or the name reads the rest). Written again when a fresh stamp
/// is found.
std::string QueueLine(uint64_t id, int64_t copiedAt, uint64_t stamp = 0,
                      std::string_view copyName = {});

/// The longest line an entry can give (a path of PATH_MAX bytes, each
/// escaped, and the fields around it): a longer one is damage, and reading
/// never holds more of it.
inline constexpr size_t MaxStateLine = 16 * 1024;
/// "D <id>": entry `id` is struck off.
std::string StrikeLine(uint64_t id);
/// `line` as the file holds it: "<crc32 of line, 8 hex digits> <line>\n".
std::string FramedLine(std::string_view line);

/// Reads the file's text in pieces of any size: the header, then each line
/// whose checksum holds applied to the entries in order (a damaged line,
/// from a power cut during its write, or one of an unknown kind is
/// skipped). Never holds more than one line beyond the entries.
class StateReader {
 public:
  /// Takes the next piece; false once the text is known not to be a state
  /// file (no header), after which nothing more is read.
  bool Feed(std::string_view piece);
  /// Whether the header was read.
  bool HasHeader() const { return header_; }
  /// Whether the text ended inside a line (a write cut short).
  bool Torn() const { return !carry_.empty() || skipping_; }
  /// Lines read after the header, damaged ones included.
  size_t Lines() const { return lines_; }
  std::map<uint64_t, Entry>& Entries() { return entries_; }

 private:
  bool line(std::string_view text);

  bool header_ = false;
  bool bad_ = false;
  bool skipping_ = false;  // inside a line longer than MaxStateLine
  size_t lines_ = 0;
  std::string carry_;
  std::map<uint64_t, Entry> entries_;
};

/// The state file: an append-only log of checksummed lines ("<crc32> <line>"),
/// one per change. A write that adds an entry, and any write the caller
/// asks to be durable (a strike that must survive a power cut), is synced
/// before Flush returns; one that only queues or strikes entries is left to
/// the kernel (losing it to a power cut only sends a record once more). A
/// power cut can at worst leave its last line torn, and a torn or damaged
/// line is skipped when the file is read. Once the dead lines outnumber the
/// live entries (plus a margin) the file is written anew from the live list
/// (temporary file, fsync, rename, fsync of the directory), and it is
/// removed when the list is empty: the cost of a change does not grow with
/// the list, and nothing is written while nothing fails.
///
/// A write that fails (a full disk, an I/O error) leaves the file as it was
/// before it (a part written is cut off again) and keeps its lines queued in
/// memory; ERROR "Failed to write redelivery state" (`file`, `error`,
/// `unsaved`: the waiting records the file lacks) is written once for the
/// spell. While it lasts, a change tries again only RetryGap after the last
/// try (the owner also calls Flush about once a minute, see Failing), by a
/// plain append unless the dead lines ask for a rewrite; queued lines that
/// would outgrow a rewrite are dropped for one. Removing the file needs no
/// space and is always tried. The first write that works again writes INFO
/// "Redelivery state written again" (`file`): the file then matches the list.
///
/// The directory is made (mode 0700, owned by the process's user) when the
/// file is first written, and reached without following a link that another
/// user owns. Every creation, rename and removal is followed by a sync of
/// its directory, and every sync's result is checked.
///
/// Thread safety: Append, Flush and the counters: any thread. Writes are
/// grouped: Append only queues a line; Flush writes everything queued with
/// one write and at most one sync, on the calling thread, unless another
/// thread is already doing so (it then writes this line too). No lock is
/// held while the disk is written.
class StateFile {
 public:
  /// Writes the live entries to `sink` in pieces, as the file's full text
  /// (header, then one AddLine and, for a queued entry, one QueueLine each,
  /// in order), with the owner's lock held so that it matches the
  /// lines queued so far; then calls `clear` under that lock (see Flush).
  /// The text is never held whole.
  using Sink = std::function<void(std::string_view)>;
  using Snapshot = std::function<void(const Sink& sink, const std::function<void()>& clear)>;

  /// The file `name` in `dir`; `log` takes the ERROR records; after a
  /// failed write, a change tries again no sooner than `retryGap`.
  StateFile(std::string dir, std::string name, base::Logger& log,
            std::chrono::milliseconds retryGap = std::chrono::seconds(10));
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

  /// Writes what is queued (see the class comment), looping while other
  /// threads queue more. With `durable`, waits for a write under way on
  /// another thread, then makes sure every line queued before the call is
  /// synced, trying even during a spell of failures. Returns whether every
  /// line queued before the call is in the file (and synced, with
  /// `durable`).
  bool Flush(const Snapshot& snapshot, bool durable = false);

  /// Whether the last write failed: the list in memory is ahead of the file.
  bool Failing() const;

  /// The path, for records.
  const std::string& path() const { return path_; }
  /// Lines in the file now (header excluded), for tests.
  size_t Lines() const;

 private:
  enum class Write { None, Append, Whole, Remove, Sync };
  Write nextWriteLocked(bool durable) const;
  bool writeLocked(Write how, const Snapshot& snapshot, bool durable,
                   std::unique_lock<std::mutex>& lock);
  base::Status append(const std::string& data, bool sync);
  base::Status rewrite(const Snapshot& snapshot, size_t& lines, uint64_t& upto);
  base::Status removeFile();
  base::Status syncFile();
  base::Result<int> dirFd();
  base::Result<int> appendFd();
  void setAside(int dir, const base::Error& why);
  void failedLocked(const base::Error& err);

  const std::string dir_, name_, path_;
  base::Logger& log_;
  const std::chrono::milliseconds retryGap_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // flushing_ became false
  std::string pending_;           // framed lines not yet in the file
  size_t pendingLines_ = 0, pendingAdds_ = 0;
  size_t live_ = 0;
  size_t lines_ = 0;     // lines in the file
  bool onDisk_ = false;  // the file may exist
  bool broken_ = false;  // the file must be written anew from the list
  bool flushing_ = false;
  bool failing_ = false;  // the last write failed: a spell of failures
  std::chrono::steady_clock::time_point lastTry_{};
  uint64_t appended_ = 0;  // lines queued since the start
  uint64_t written_ = 0;   // of those, the ones in the file
  uint64_t synced_ = 0;    // of those, the ones synced

  // Used by the flushing thread only.
  base::UniqueFd dir_fd_, file_fd_;
  uint64_t size_ = 0;  // the bytes of the file known to be whole lines
};

}  // namespace tavo::state
