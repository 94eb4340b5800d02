// The content hash cache: remembers the SHA-256 of each path's content as
// last seen, so that a file rewritten with the same bytes is not uploaded
// again. Lives in memory only; every daemon start begins empty.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "async/cancel.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"

namespace tavo::daemon {

/// Maps a path (exactly as the watcher delivered it) to the SHA-256 of the
/// content last hashed there, kept as its 32 bytes. No size
/// bound and no expiry: an entry goes only through Remove.
///
/// Threads: Changed may run on several tasks at once (debounce callbacks of
/// both directories); Remove runs on the event loop. Hashing is done outside
/// the mutex, so a large file holds up no other path.
class HashCache {
 public:
  /// An empty cache whose records go to `log` (the process log by default).
  explicit HashCache(base::Logger& log = base::ProcessLog()) : log_(log) {}

  /// Whether the file at `path` is to be uploaded: false only when its
  /// content hashes to the value last recorded for `path`. Every successful
  /// hashing records the new hash, whatever the answer. A file that cannot
  /// be hashed (missing, unreadable) counts as changed, is
  /// logged as WARN "HashCache: failed to hash file, assuming changed" and
  /// leaves the cache untouched. An entry that is not a regular file
  /// (symbolic link, FIFO, socket, device, directory) is never read: WARN
  /// "Skipping file that is not a regular file" and false. The hashing
  /// looks at `ctx` between pieces: once it is cancelled the daemon is
  /// shutting down, so the file is not uploaded: WARN "Pending file not
  /// uploaded" (`file`, `reason`, `status` cancelled) and false.
  bool Changed(const std::string& path, const async::CancelToken& ctx = {});

  /// Forgets `path`; nothing happens when it has no entry.
  void Remove(const std::string& path);

  /// A SHA-256 digest as stored: its 32 bytes.
  using Digest = std::array<unsigned char, 32>;

 private:
  base::Logger& log_;
  std::mutex mu_;
  std::unordered_map<std::string, Digest> hashes_;
};

/// A new empty cache writing to the process log.
std::unique_ptr<HashCache> NewHashCache();

/// The content hash that Changed compares: the SHA-256 of the file opened
/// as a base::WatchedFile (a link, FIFO or device is never read). A stop
/// request through `stop` ends it with base::Cancelled().
base::Result<std::string> hashFile(const std::string& path, const std::stop_token& stop = {});

}  // namespace tavo::daemon
