// The uploads of each path, one at a time: the API must end up with the
// newest version of a file, so a newer upload of a path waits for the one
// running and supersedes it, and of several versions waiting only the
// newest is sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavo::upload {

/// What the path queue holds: an upload, or a single send, of one path.
/// The queue calls each method at most once, never with its lock held.
class PathRun {
 public:
  virtual ~PathRun() = default;
  virtual const std::string& filePath() const = 0;
  /// Now the path's running one: runs, and calls PathQueue::Release as it
  /// ends.
  virtual void start() = 0;
  /// A newer version waits behind it: ends as soon as it can.
  virtual void supersede() = 0;
  /// Replaced by a newer version before it started: ends without running
  /// (and without calling Release).
  virtual void drop() = 0;
};

/// The running run and the newest waiting one of each path. Only paths with
/// a run have an entry, so it costs nothing for the paths at rest.
///
/// Thread safety: any thread.
class PathQueue {
 public:
  /// Makes `run` the running one of its path (it starts), or queues it
  /// behind the running one, which it supersedes (a run waiting already is
  /// dropped). With `onlyIfIdle`, a path that has a run is left alone and
  /// false is returned.
  bool Enqueue(const std::shared_ptr<PathRun>& run, bool onlyIfIdle);

  /// Called by the running run of `filePath` as it ends: starts the one
  /// waiting behind it, if any.
  void Release(const std::string& filePath);

 private:
  struct Entry {
    std::shared_ptr<PathRun> running, waiting;
  };
  std::mutex mu_;
  // Keyed by a view of the running run's own path.
  std::unordered_map<std::string_view, Entry> paths_;
};

}  // namespace tavo::upload
