// The daemon's view of directory listings and of the file system's clock,
// for the rescan after lost events: the file system here, a fake in tests.
#pragma once

#include <chrono>
#include <memory>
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
