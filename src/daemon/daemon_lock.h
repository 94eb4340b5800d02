// The lock that lets one daemon run at a time: an advisory lock (flock) on
// a file in the daemon's state directory, held for the life of the
// daemon. Two daemons would send the same records and write the same
// redelivery list and watch mark.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/result.h"

namespace tavo::daemon {

/// The lock file's name in the state directory.
inline constexpr const char kDaemonLockName[] = "daemon.lock";

/// Detail of the error for a lock that another process holds.
struct LockHeldDetail : base::ErrorDetail {
  /// The holder's pid as it wrote it in the lock file; none when it has not
  /// yet (or the file holds no number).
  std::optional<pid_t> holder;
};

/// The held lock; released when destroyed (or when the process ends in any
/// way: the kernel drops the lock with the last descriptor, so a lock left
/// by a process that died never blocks a start). An empty one holds
/// nothing.
class DaemonLock {
 public:
  DaemonLock() = default;
  explicit DaemonLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  DaemonLock(DaemonLock&&) noexcept = default;
  DaemonLock& operator=(DaemonLock&&) noexcept = default;
  /// Empties the file (the pid in it no longer runs a daemon), then lets go.
  ~DaemonLock();

  bool held() const { return fd_.valid(); }

 private:
  base::UniqueFd fd_;
};

/// Takes the lock `name` in the state directory `stateDir` (opened, and
/// made when missing, as by redelivery::OpenStateDir: root's, private, no
/// foreign link followed) without waiting, and writes this process's pid
/// into it. The file is opened relative to the directory's descriptor,
/// never following a link, and must be a regular file.
///
/// Errors: one carrying LockHeldDetail ("held by pid <n>" or "held by
/// another process") when another process holds it; else the state
/// directory's error, "open/lock <path>: <reason>" or "<path>: not a
/// regular file".
base::Result<DaemonLock> TakeDaemonLock(const std::string& stateDir,
                                        const std::string& name = kDaemonLockName);

/// The daemon's start: TakeDaemonLock, and what it means. Null when another
/// daemon holds the lock, after ERROR "Another tavo-connect daemon is
/// running" (`pid` when known, `lock` the file): this daemon must end,
/// having touched nothing. When the lock cannot be taken for another reason
/// (a state directory that cannot be used), WARN "Daemon lock unavailable,
/// a second daemon would not be noticed" (`error`) and an empty lock: the
/// daemon runs on, as it does without its other state.
std::optional<DaemonLock> LockForThisDaemon(const std::string& stateDir, base::Logger& log,
                                            const std::string& name = kDaemonLockName);

}  // namespace tavo::daemon
