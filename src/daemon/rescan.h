// Listings of the watched directories, for what the notifier did not
// report. After lost events (the kernel's event queue overflowed) the
// daemon lists each watched directory again and hands every entry with the
// directory's extension whose status changed since the daemon started to
// that directory's debouncer as a Create event. At start, when a watch mark
// says when the daemon last watched, it lists them once the same way for
// the files changed since then (the catch-up). The hash cache skips content
// already seen this run, and files untouched since the moment given stay
// untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/dir_lister.h"
#include "daemon/dir_watch.h"

namespace tavo::daemon {

class WatchProgress;

/// Lists the watched directories in steps, so that the event loop goes on
/// reading events (and the shutdown signal) between steps however many
/// entries a directory holds.
///
/// A rescan: for each watch, in list order, writes INFO "Rescanning
/// watched directory after lost events" with `dir`, then hands every entry
/// whose name has the watch's extension and whose status changed at or
/// after `since` to the watch's debouncer as {dir "/" name, Create}. A
/// directory that cannot be listed gets WARN "Cannot rescan watched
/// directory" with `dir` and `error`, and the listing goes on with the next
/// one; an entry that went away meanwhile is skipped.
///
/// Threads: the event loop's task only.
class Rescan {
 public:
  /// REQUIRES: `watches`, `lister` and `log` outlive the object.
  Rescan(const std::vector<WatchedDir>& watches, DirLister& lister, FileTime since,
         base::Logger& log = base::ProcessLog());

  /// Every path handed on is told to `progress` (with its status-change
  /// time), and so is each listing under way (WatchProgress::Hold).
  /// REQUIRES: `progress` outlives the object.
  void Track(WatchProgress* progress) { progress_ = progress; }

  /// Starts a rescan of every watch. When a listing is under way, it goes
  /// on to its end and then one more rescan follows (entries it has already
  /// handed over may have lost events again); however often events are
  /// lost, every watch is reached.
  void Begin();

  /// Starts the catch-up: a listing of every watch like a rescan, but for
  /// the entries changed at or after `since`, without the per-directory
  /// records, skipping the paths for which `skip` (when set) is true; at
  /// its end, INFO "Catching up on files changed while not watching" with
  /// `since` (RFC 3339, local zone) and `files` (how many were handed on).
  /// REQUIRES: !Active() (it is the daemon's first listing).
  void CatchUp(FileTime since, std::function<bool(const std::string& path)> skip = {});

  /// Whether a listing is under way (Step has work to do).
  bool Active() const { return running_; }

  /// Reads up to `budget` directory entries (matching or not) and hands
  /// the matching ones over. Returns Active().
  bool Step(size_t budget);

  /// Steps until the listing is done.
  void Finish();

 private:
  void open();
  void startPass(FileTime since, bool catchUp);
  void endPass();

  const std::vector<WatchedDir>& watches_;
  DirLister& lister_;
  const FileTime since_;
  base::Logger& log_;
  WatchProgress* progress_ = nullptr;
  bool running_ = false;                 // a listing is under way
  size_t next_;                          // the watch to open next
  bool again_ = false;                   // one more rescan after this listing
  std::unique_ptr<DirListing> listing_;  // of watches_[next_ - 1]
  std::string name_;
  // The listing under way.
  FileTime passSince_;
  bool catchUp_ = false;
  std::function<bool(const std::string&)> skip_;
  size_t handed_ = 0;
};

}  // namespace tavo::daemon
