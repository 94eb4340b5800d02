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
#include "base/safe_dir.h"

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

/// Where the mark is kept for the rest of the boot when the state
/// directory cannot be written (a tmpfs, emptied at every boot).
inline constexpr const char RuntimeMarkDir[] = "/run/tavo-connect";

/// Detail of the error Write returns when the state directory refused the
/// mark but its copy for this boot was written in the runtime directory:
/// nothing is lost until the next reboot.
struct MarkKept : base::ErrorDetail {
  explicit MarkKept(std::string p) : path(std::move(p)) {}
  std::string path;  ///< the runtime copy's file
};

/// The mark's store: one small file, replaced whole on every write
/// (temporary file, fsync, rename, fsync of the directory), so that a power
/// cut leaves the old mark or the new one, never a mix.
///
/// A second home for the mark, the runtime directory (a tmpfs such as
/// /run/tavo-connect), takes it when the state directory refuses it (a
/// read-only disk): the same text, with the boot id. It lasts this boot
/// only, which is what it is for: a new boot catches up from the disk's
/// mark anyway. It is written only after a failed write to the state
/// directory and removed after the next one that works, so while it is
/// there it holds the mark written last (see Read). Without a boot id no
/// copy is kept (it could not be told from another boot's).
///
/// Each directory is made (mode 0700, owned by the process's user) when
/// first needed (the runtime directory only when a copy is written),
/// reached without following a link that another user owns, and everything
/// after acts on its descriptor. A directory owned by another user is
/// refused.
///
/// Threads: one at a time (the owner serialises Read and Write).
class WatchMark {
 public:
  /// The file `name` in `dir`; `bootId` is written with every mark. With
  /// `runtimeDir` (empty: none), the file `name` there is the mark's copy
  /// for this boot.
  WatchMark(std::string dir, std::string name, std::string bootId = "",
            std::string runtimeDir = "");
  WatchMark(const WatchMark&) = delete;
  WatchMark& operator=(const WatchMark&) = delete;

  /// The mark last written; none when there is no file (the daemon never
  /// ran here, or its state was removed). Errors: the directory cannot be
  /// made or used ("mkdir /var/lib/tavo-connect: read-only file system",
  /// "/var/lib/tavo-connect: owned by uid 1000, not 0"); the file cannot be
  /// trusted, with a MarkUnreadable detail ("/var/lib/tavo-connect/watch.mark:
  /// not a watch mark").
  ///
  /// A runtime copy of this boot (its boot id is this one's) counts instead
  /// of the state directory's mark, whether that is earlier, later, missing,
  /// unreadable or in a directory that cannot be used: it was written after
  /// the disk last took one (a clock set back since may have made it the
  /// earlier moment, and then it is the one that holds). A copy of another
  /// boot, or one that cannot be trusted, is ignored.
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
  /// the mark was lost, or its first write failed. A runtime copy of this
  /// boot also says a daemon ran.
  bool RanBefore() const { return ranBefore_; }
  /// After Read: whether the mark read is the runtime copy.
  bool MarkKeptForBoot() const { return markKept_; }

  /// Replaces the mark with `mark` in the state directory, then removes a
  /// runtime copy. Errors name the file ("sync
  /// /var/lib/tavo-connect/watch.mark: no space left on device") or the
  /// directory; the old mark then stays there, and the mark is written to
  /// the runtime copy instead: when that works, the error carries a
  /// MarkKept detail.
  base::Status Write(MarkTime mark, bool atStop = false);

  /// The state directory's file.
  const std::string& path() const { return disk_.path; }
  /// The runtime copy's file (empty: none is kept).
  const std::string& runtimePath() const { return runtime_.path; }

 private:
  // One directory the mark lives in.
  struct Home {
    std::string dir, path;
    base::UniqueFd fd;
  };
  // A mark as read from a file.
  struct Found {
    MarkTime time;
    std::string boot;
    bool atStop = false;
  };
  base::Result<int> dirFd(Home& home, base::MissingDirs missing);
  base::Result<std::optional<Found>> readFrom(Home& home, base::MissingDirs missing);
  base::Status writeTo(Home& home, const std::string& text);
  std::optional<Found> readKept();
  void dropKept();

  void setAside(int dir);
  bool ranBefore(int dir);

  const std::string name_, bootId_;
  Home disk_, runtime_;
  std::string markBoot_;
  bool markAtStop_ = false;
  bool ranBefore_ = true;
  bool markKept_ = false;
  // A runtime copy may be there: the next write that works removes it.
  bool keptThere_ = false;
};

}  // namespace tavo::state
