// How many copies in the quarantine directory need a person: those that no
// record waiting for redelivery will be sent from (a refused record, one
// that is not valid JSON, an older version superseded, a file an operator
// put there). Counted for the status line from a listing of the directory,
// names only: nothing is read, and the memory it takes does not grow with
// the number of copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "daemon/dir_lister.h"

namespace tavo::daemon {

class QuarantineCensus {
 public:
  using Clock = std::chrono::steady_clock;
  /// The names of the copies that records waiting will be sent from.
  using Awaited = std::function<std::unordered_set<std::string>()>;
  /// Grows whenever the daemon itself changed what the count depends on.
  using Changes = std::function<uint64_t()>;
  /// The quarantine directory (empty: none), asked at every listing: a new
  /// configuration may name another.
  using Dir = std::function<std::string()>;

  struct Tally {
    std::size_t needPerson = 0;
    /// When the newest of them was made (the time in its name, else its
    /// status change time).
    std::optional<std::chrono::system_clock::time_point> newest;
    bool operator==(const Tally&) const = default;
  };

  /// Lists at most once an `interval` on its rounds, unless the daemon
  /// changed something (or the directory) since the last listing.
  /// REQUIRES: `lister` and `log` outlive it.
  QuarantineCensus(Dir dir, DirLister& lister, Awaited awaited, Changes changes, base::Logger& log,
                   std::chrono::milliseconds interval = std::chrono::minutes(1));

  /// A round of the watchdog: lists the directory when `interval` has
  /// passed since the last listing (a person may have moved or removed
  /// copies), or when the daemon changed something since. Cheap otherwise.
  void Round(Clock::time_point now = Clock::now());

  /// Lists the directory now.
  void Count(Clock::time_point now = Clock::now());

  /// The latest count; any thread.
  Tally Read() const;

 private:
  const Dir dir_;
  std::string listed_;  // the directory of the last listing
  DirLister& lister_;
  const Awaited awaited_;
  const Changes changes_;
  base::Logger& log_;
  const std::chrono::milliseconds interval_;
  // Used by Round and Count only (one thread).
  std::optional<Clock::time_point> listedAt_;
  uint64_t changesSeen_ = 0;
  bool warned_ = false;
  mutable std::mutex mu_;  // guards tally_
  Tally tally_;
};

}  // namespace tavo::daemon
