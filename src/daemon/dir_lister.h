// The daemon's view of directory listings and of the file system's clock,
// for the rescan after lost events: the file system here, a fake in tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavo::daemon {

/// A moment in the file system's clock (wall-clock time, as in st_ctim).
using FileTime = std::chrono::system_clock::time_point;

/// The current time as the kernel stamps status changes (the coarse
/// real-time clock): a change made after this call never carries an
/// earlier status-change time.
FileTime FileClockNow();

/// When this boot began, by the wall clock as it runs now (the clock less
/// the time since boot, suspend included): every change stamped since the
/// boot is at or after it, also when the clock was set back at boot.
FileTime BootTime();

/// The kernel's random id of this boot (/proc/sys/kernel/random/boot_id),
/// or empty when it cannot be read: it tells a mark of another boot apart,
/// whatever the clock did.
std::string BootId();

/// How much earlier than the moment of a change the file system holding
/// `dir` may stamp it: 2 s for FAT-like file systems (their times come in
/// 2-second steps), 0 for those that stamp by the kernel's clock. A
/// directory that cannot be looked at counts as FAT-like.
FileTime::duration ChangeTimeGrain(const std::string& dir);

/// When the status of `path` last changed (the entry itself, a link not
/// followed); none when it cannot be looked at (gone, say).
std::optional<FileTime> ChangeTimeOf(const std::string& path);

/// One directory opened for listing.
class DirListing {
 public:
  virtual ~DirListing() = default;
  /// Sets `name` to the next entry's name ("." and ".." are skipped) and
  /// returns true; false at the end. Errors: "readdir <dir>: <reason>".
  virtual base::Result<bool> Next(std::string& name) = 0;
  /// When the status of entry `name` last changed (the entry itself, links
  /// not followed). Errors: "stat <path>: <reason>" (e.g. the entry went).
  virtual base::Result<FileTime> ChangeTime(const std::string& name) = 0;
};

/// Opens directory listings: the file system, or a fake in tests.
class DirLister {
 public:
  virtual ~DirLister() = default;
  /// Opens `dir` for listing. The file system's lister reaches it by
  /// base::OpenDirNoForeignLinks and lists the descriptor reached. Errors:
  /// "open <dir>: <reason>", or the walk's ("<link>: symbolic link owned by
  /// uid <n> refused", ...).
  virtual base::Result<std::unique_ptr<DirListing>> Open(const std::string& dir) = 0;
};

/// The file system's lister (no state; lives for the whole process).
DirLister& SystemDirLister();

}  // namespace tavo::daemon
