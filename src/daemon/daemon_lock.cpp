#include "daemon/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "redelivery/state_dir.h"

namespace tavo::daemon {
namespace {

// The pid a holder wrote ("<digits>\n"), when the file holds one.
std::optional<pid_t> readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

// Replaces the file's content with this process's pid; what a waiting
// second daemon reads. Not synced: after a power cut no daemon runs.
void writeOwnPid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, text.data(), text.size(), 0);
}

base::Error heldError(std::optional<pid_t> holder) {
  auto detail = std::make_shared<LockHeldDetail>();
  detail->holder = holder;
  return base::Error(holder ? "held by pid " + std::to_string(*holder) : "held by another process",
                     std::move(detail));
}

}  // namespace

DaemonLock::~DaemonLock() {
  if (fd_.valid()) (void)!::ftruncate(fd_.get(), 0);
}

base::Result<DaemonLock> TakeDaemonLock(const std::string& stateDir, const std::string& name) {
  auto dir = redelivery::OpenStateDir(stateDir);
  if (!dir) return dir.error();
  const std::string path = stateDir + "/" + name;
  // Never truncated on open: the holder's pid stays readable. Non-blocking,
  // so that a FIFO put in its place cannot hold the start.
  base::UniqueFd fd(::openat(dir->get(), name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + ": not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return heldError(readHolder(fd.get()));
    return base::SysError("lock", path, errno);
  }
  writeOwnPid(fd.get());
  return DaemonLock(std::move(fd));
}

std::optional<DaemonLock> LockForThisDaemon(const std::string& stateDir, base::Logger& log,
                                            const std::string& name) {
  auto lock = TakeDaemonLock(stateDir, name);
  if (lock) return std::move(*lock);
  const std::string path = stateDir + "/" + name;
  if (const auto* held = lock.error().As<LockHeldDetail>()) {
    if (held->holder) {
      log.Error("Another tavo-connect daemon is running",
                {{"pid", static_cast<long long>(*held->holder)}, {"lock", path}});
    } else {
      log.Error("Another tavo-connect daemon is running", {{"lock", path}});
    }
    return std::nullopt;
  }
  log.Warn("Daemon lock unavailable, a second daemon would not be noticed",
           {{"error", lock.error().Message()}});
  return DaemonLock();
}

}  // namespace tavo::daemon
