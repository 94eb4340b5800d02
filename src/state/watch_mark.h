// The watch mark: the wall-clock moment up to which the daemon is sure it
// saw every change in its directories, kept in the state directory beside
// the redelivery list so that what was written while no daemon watched
// (a restart, an update, a reboot, a crash) is caught up at the next start.
// The rules for a full disk, a power cut and the clock: state/state.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace tavo::state {

/// A moment of the wall clock (the clock files' status-change times use).
using MarkTime = std::chrono::system_clock::time_point;

/// The file's first line.
inline constexpr std::string_view WatchMarkHeader = "tavo-connect watch mark 1\n";

/// The file's whole text for `mark`: the header, then one checksummed line
/// (see FramedLine) "<seconds since the epoch>.<nanoseconds, 9 digits>",
/// followed by " <boot id>" when `bootId` is not empty (the kernel's
/// random boot id of the boot it was written in), and by " stop" when
/// `atStop` (written by an orderly shutdown, after which the system saves
/// its clock). A line without a boot id (an older run's) reads as written
/// in an unknown boot.
std::string WatchMarkText(MarkTime mark, const std::string& bootId = "", bool atStop = false);

/// Detail of the error Read returns when the file is there but cannot be
/// trusted (damaged, not a regular file of ours): the daemon ran before,
/// but when it last watched is unknown.
struct MarkUnreadable : base::ErrorDetail {};

/// The mark's store: one small file, replaced whole on every write
/// (temporary file, fsync, rename, fsync of the directory), so that a power
/// cut leaves the old mark or the new one, never a mix.
///
/// The directory is made (mode 0700, owned by the process's user) when the
/// store is first used, reached without following a link that another user
/// owns, and everything after acts on its descriptor. A directory owned by
/// another user is refused.
///
/// Threads: one at a time (the owner serialises Read and Write).
class WatchMark {
 public:
  /// The file `name` in `dir`; `bootId` is written with every mark.
  WatchMark(std::string dir, std::string name, std::string bootId = "");
  WatchMark(const WatchMark&) = delete;
  WatchMark& operator=(const WatchMark&) = delete;

  /// The mark last written; none when there is no file (the daemon never
  /// ran here, or its state was removed). Errors: the directory cannot be
  /// made or used ("mkdir /var/lib/tavo-connect: read-only file system",
  /// "/var/lib/tavo-connect: owned by uid 1000, not 0"); the file cannot be
  /// trusted, with a MarkUnreadable detail ("/var/lib/tavo-connect/watch.mark:
  /// not a watch mark").
  ///
  /// Something in the file's place that is not a regular file of ours (a
  /// directory, a link) can never be replaced by a mark: it is renamed
  /// aside ("watch.mark.unreadable-20240131-142501") so that the next write
  /// works, and Read reports it as unreadable.
  base::Result<std::optional<MarkTime>> Read();

  /// After Read: the boot id the mark was written in (empty: unknown, or
  /// no mark).
  const std::string& MarkBoot() const { return markBoot_; }
  /// After Read: whether the mark was written by an orderly shutdown.
  bool MarkAtStop() const { return markAtStop_; }
  /// After Read: whether a daemon ran here before. A first start leaves an
  /// empty file beside the mark ("<name>.started": an inode, no data, so a
  /// full disk mostly takes it too) before its first write; a missing mark
  /// beside that file, or beside a redelivery list, is not a first start:
  /// the mark was lost, or its first write failed.
  bool RanBefore() const { return ranBefore_; }

  /// Replaces the mark with `mark`. Errors name the file ("sync
  /// /var/lib/tavo-connect/watch.mark: no space left on device") or the
  /// directory; the old mark then stays.
  base::Status Write(MarkTime mark, bool atStop = false);

  const std::string& path() const { return path_; }

 private:
  base::Result<int> dirFd();

  void setAside(int dir);
  bool ranBefore(int dir);

  const std::string dir_, name_, path_, bootId_;
  base::UniqueFd dir_fd_;
  std::string markBoot_;
  bool markAtStop_ = false;
  bool ranBefore_ = true;
};

}  // namespace tavo::state
