// The file-system change notifier: non-recursive watches on directories over
// Linux inotify, decoded into FileEvents with portable operation flags.
//
// Only watcher.cpp knows about inotify; the rest of the daemon sees paths
// and flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace tavo::daemon {

/// Operation flags of a FileEvent (a bit set).
enum Op : uint32_t {
  Create = 1,  ///< an entry was created in, or moved into, the directory
  Write = 2,   ///< file data was written or the file was truncated
  Remove = 4,  ///< an entry was deleted, or the watched directory itself
  Rename = 8,  ///< an entry was moved away, or the watched directory itself
  Chmod = 16,  ///< permissions, owner, timestamps, xattrs or link count
};

/// One file-system event. `path` is the watched directory's path, "/" and
/// the entry's name; for events about the watched directory itself it is
/// the directory's own path.
struct FileEvent {
  std::string path;
  uint32_t op = 0;

  bool Has(uint32_t flags) const { return (op & flags) != 0; }
  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

/// One thing the notifier delivers, in the order it happened: an event or
/// an error (e.g. "inotify event queue overflowed", after which events were
/// lost).
using WatchItem = std::variant<FileEvent, base::Error>;

/// Detail of the error delivered when the kernel's event queue overflowed:
/// events of every watched directory were lost since the previous read.
struct QueueOverflow : base::ErrorDetail {};

/// What the daemon's event loop reads: the notifier's events and errors,
/// or a wake-up. The loop's only view of the notifier, so that tests can
/// script what it delivers.
///
/// Threads: one task only (the event loop).
class EventSource {
 public:
  /// What Wait and Poll found.
  enum class WaitResult {
    Items,   ///< at least one item was appended to `out`
    Woken,   ///< `wakeFd` is readable (it is not read); nothing was appended
    Closed,  ///< the notifier is closed; nothing was appended
    Idle,    ///< (Poll only) nothing was ready; nothing was appended
  };

  virtual ~EventSource() = default;

  /// Blocks until the notifier has events or errors, or until `wakeFd`
  /// (any pollable descriptor, -1 for none) becomes readable; then drains
  /// everything queued into `out`, in order. When both are ready at once,
  /// either answer may be given (no priority). Answers Idle only when
  /// `timeoutMs` (-1: none) passed first.
  virtual WaitResult Wait(int wakeFd, std::vector<WatchItem>& out, int timeoutMs = -1) = 0;

  /// Wait without blocking: Idle when neither source is ready now.
  virtual WaitResult Poll(int wakeFd, std::vector<WatchItem>& out) = 0;
};

/// A notifier over one inotify instance.
///
/// Each added directory is watched non-recursively for creation, writes,
/// deletion, moves and attribute changes of its entries, and for deletion
/// or moving of itself; after either the directory is no longer watched.
/// When a watch ends for any other reason (its file system is unmounted),
/// a Remove event for the directory's own path is delivered as well, so
/// that the owner always learns that the directory is gone.
///
/// A queue overflow is delivered as an error with a QueueOverflow detail.
///
/// Threads: one task only calls Add, Wait, Poll and Close (the daemon's
/// event loop); the object is not shared.
class Watcher : public EventSource {
 public:
  /// A notifier with nothing watched yet. Errors: "inotify_init1: <reason>"
  /// (for instance when the per-user instance limit is reached).
  static base::Result<std::unique_ptr<Watcher>> New();

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  /// Starts watching directory `dir` (cleaned lexically first), as reached
  /// by base::OpenDirNoForeignLinks: the watch is added through that
  /// descriptor (its /proc/self/fd name), never by the path, so no link
  /// that the walk refuses is followed. Adding the same directory twice is
  /// harmless. Errors: "watch <dir>: <reason>", e.g. "watch /srv/in: no such
  /// file or directory" or "... not a directory" (also after Close); a
  /// refused link as "watch <dir>: <link>: symbolic link ... refused".
  base::Status Add(const std::string& dir);

  /// See EventSource; the kernel's queue is drained in large reads. Without
  /// activity (and time-out) the calling task sleeps.
  WaitResult Wait(int wakeFd, std::vector<WatchItem>& out, int timeoutMs = -1) override;
  WaitResult Poll(int wakeFd, std::vector<WatchItem>& out) override;

  /// Ends every watch and releases the inotify instance; later Waits return
  /// Closed. Idempotent. Always succeeds.
  void Close();

 private:
  explicit Watcher(base::UniqueFd fd);
  // Wait (timeoutMs -1) or Poll (0).
  WaitResult waitFor(int wakeFd, std::vector<WatchItem>& out, int timeoutMs);
  void readAvailable(std::vector<WatchItem>& out);
  void decode(const char* buf, size_t len, std::vector<WatchItem>& out);

  base::UniqueFd fd_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> directory
  std::vector<char> buf_;
  unsigned pick_ = 0;  // alternates the answer when both sources are ready
};

}  // namespace tavo::daemon
