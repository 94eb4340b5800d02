// Recovery after lost events. When the kernel's event queue overflowed,
// events of every watched directory were lost; the daemon then lists each
// watched directory again and hands every entry with the directory's
// extension whose status changed since the daemon started to that
// directory's debouncer as a Create event. The hash cache skips content
// already seen, so nothing is sent twice, and files that were there before
// the start (and untouched since) stay untouched.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/dir_lister.h"
#include "daemon/dir_watch.h"

namespace tavo::daemon {

/// Rescans the watched directories in steps, so that the event loop goes
/// on reading events (and the shutdown signal) between steps however many
/// entries a directory holds.
///
/// For each watch, in list order: writes INFO "Rescanning watched
/// directory after lost events" with `dir`, then hands every entry whose
/// name has the watch's extension and whose status changed at or after
/// `since` to the watch's debouncer as {dir "/" name, Create}. A directory
/// that cannot be listed gets WARN "Cannot rescan watched directory" with
/// `dir` and `error`, and the rescan goes on with the next one; an entry
/// that went away meanwhile is skipped.
///
/// Threads: the event loop's task only.
class Rescan {
 public:
  /// REQUIRES: `watches`, `lister` and `log` outlive the object.
  Rescan(const std::vector<WatchedDir>& watches, DirLister& lister, FileTime since,
         base::Logger& log = base::ProcessLog());

  /// Starts a rescan of every watch. When one is running, it goes on to its
  /// end and then one more pass follows (entries it has already handed over
  /// may have lost events again); however often events are lost, every
  /// watch is reached.
  void Begin();

  /// Whether a rescan is under way (Step has work to do).
  bool Active() const { return next_ < watches_.size() || listing_ != nullptr || again_; }

  /// Reads up to `budget` directory entries (matching or not) and hands
  /// the matching ones over. Returns Active().
  bool Step(size_t budget);

  /// Steps until the rescan is done.
  void Finish();

 private:
  void open();

  const std::vector<WatchedDir>& watches_;
  DirLister& lister_;
  const FileTime since_;
  base::Logger& log_;
  size_t next_;                          // the watch to open next
  bool again_ = false;                   // one more pass after this one
  std::unique_ptr<DirListing> listing_;  // of watches_[next_ - 1]
  std::string name_;
};

}  // namespace tavo::daemon
