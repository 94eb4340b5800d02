// The content hash cache: remembers the SHA-256 of each path's content as
// last seen, so that a file rewritten with the same bytes is not uploaded
// again. Lives in memory only; every daemon start begins empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/cancel.h"
#include "async/executor.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"

namespace tavo::daemon {

/// Maps a path (exactly as the watcher delivered it) to the SHA-256 of the
/// content last hashed there and the file's stamp (identity and times) at
/// that moment. No size bound and no expiry: an entry goes only through
/// Remove. An entry costs about 90 bytes beside the path's characters: the
/// paths sit end to end in one buffer, and the table is open addressing
/// over a flat array of entries.
///
/// Threads: Changed (Look, Finish) may run on several tasks at once
/// (debounce callbacks of both directories, the hashing lanes); Remove runs
/// on the event loop. Hashing is done outside the mutex, so a large file
/// holds up no other path.
class HashCache {
 public:
  /// An empty cache whose records go to `log` (the process log by default).
  explicit HashCache(base::Logger& log = base::ProcessLog()) : log_(log) {}

  /// Whether the file at `path` is to be uploaded: false only when its
  /// content is the one last recorded for `path`. A file whose stamp is the
  /// one recorded with that content is not read again (a write always moves
  /// the change time); any other is hashed, and every successful hashing
  /// records the new hash and stamp, whatever the answer. A stamp taken in
  /// the tick of the file system's clock in which the file last changed is
  /// not trusted (a second write in that tick would keep it), so such a file
  /// is hashed again next time. A file that cannot
  /// be hashed (missing, unreadable) counts as changed, is
  /// logged as WARN "HashCache: failed to hash file, assuming changed" and
  /// leaves the cache untouched. The content is hashed as DataDigest does
  /// (holes are not read). A JSON record (".json" in any case) larger than
  /// upload::MaxJSONRecordSize is never read, as its upload refuses it
  /// unread: it counts as changed whenever its stamp is not the one
  /// recorded, and the new stamp is recorded. An entry that is not a regular file
  /// (symbolic link, FIFO, socket, device, directory) is never read: WARN
  /// "Skipping file that is not a regular file" and false. The hashing
  /// looks at `ctx` between pieces: once it is cancelled the daemon is
  /// shutting down, so the file is not uploaded: WARN "Pending file not
  /// uploaded" (`file`, `reason`, `status` cancelled) and false.
  bool Changed(const std::string& path, const async::CancelToken& ctx = {});

  /// A file that Look found to need hashing, open, with its stamp.
  struct Pending {
    std::string path;
    base::WatchedFile file;
    base::FileStamp stamp;
    int64_t lookedAtNs;  // the file clock just before the stamp was taken
    /// The bytes its hashing reads: the size, or less for a file with holes
    /// (judged by its allocated blocks).
    uint64_t dataBytes;
  };

  /// Changed in two steps, so that the hashing can run elsewhere: Look
  /// opens the file and judges it by its stamp (everything Changed does
  /// short of hashing); it returns the answer, or the Pending file whose
  /// content Finish then hashes and records, answering as Changed.
  std::variant<bool, Pending> Look(const std::string& path, const async::CancelToken& ctx = {});
  bool Finish(Pending& pending, const async::CancelToken& ctx = {});

  /// Forgets `path`; nothing happens when it has no entry.
  void Remove(const std::string& path);

  /// Paths with an entry.
  std::size_t Size() const;
  /// Files hashed so far (for tests and diagnostics).
  uint64_t HashedCount() const { return hashed_; }

  /// A SHA-256 digest as stored: its 32 bytes.
  using Digest = base::Sha256Digest;

 private:
  struct Entry {
    uint32_t pathOffset, pathLength;  // in paths_
    base::FileStamp stamp;
    Digest digest;
  };
  static constexpr uint32_t kEmpty = 0;  // a free slot; others hold entry index + 1

  std::string_view pathOf(const Entry& e) const {
    return {paths_.data() + e.pathOffset, e.pathLength};
  }
  std::size_t home(std::string_view path) const;
  // The slot holding `path`, or the free slot where it would go.
  std::size_t probe(std::string_view path) const;
  bool unchanged(const std::string& path, const base::FileStamp& stamp);
  bool record(const std::string& path, const base::FileStamp& stamp, const Digest& digest,
              bool unread = false);
  void insert(std::size_t slot, const std::string& path, const base::FileStamp& stamp,
              const Digest& digest);
  void erase(std::size_t slot);
  void grow();
  void compactPaths();
  bool failed(const std::string& path, const base::Error& err, const async::CancelToken& ctx);

  base::Logger& log_;
  mutable std::mutex mu_;
  std::string paths_;        // every entry's path, end to end
  std::size_t garbage_ = 0;  // bytes of paths_ that removed entries left
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // a power of two in size, at most 3/4 used
  std::atomic<uint64_t> hashed_{0};
};

/// A new empty cache writing to the process log.
std::unique_ptr<HashCache> NewHashCache();

/// The content hash that Changed compares: base::DataDigest of the file
/// opened as a base::WatchedFile (a link, FIFO or device is never read). A
/// stop request through `stop` ends it with base::Cancelled().
base::Result<HashCache::Digest> hashFile(const std::string& path, const std::stop_token& stop = {});

/// Where the daemon hashes, apart from the upload work: debounce callbacks
/// run on the small lane, and a file with BigHash bytes of data or more is
/// hashed on the big lane, in the order they came. A small file then never
/// waits for a big one's hash, and a big one never for another's upload.
/// One thread each.
struct HashLanes {
  /// The data (holes not counted) from which a file is hashed on the big
  /// lane: the largest record's size.
  static constexpr uint64_t BigHash = 8u << 20;
  async::Executor small{1, "tavo-hash"};
  async::Executor big{1, "tavo-hash-big"};
};

}  // namespace tavo::daemon
