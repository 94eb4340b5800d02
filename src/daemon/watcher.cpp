#include "daemon/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/safe_dir.h"

namespace tavo::daemon {

namespace {

// Entry events plus the directory's own deletion and move. IN_ONLYDIR makes
// a configured path that names a file fail here, not silently later.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One read takes up to this much: thousands of events, so that a burst of
// files drains quickly and the kernel queue does not overflow.
constexpr size_t kReadBuffer = 256 * 1024;
// Reads per Wait before the caller gets its turn (keeps cancellation prompt
// under a continuous stream of events).
constexpr int kMaxReadsPerWait = 4;

uint32_t toOps(uint32_t mask) {
  uint32_t op = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) op |= Create;
  if ((mask & IN_MODIFY) != 0) op |= Write;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op |= Remove;
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) op |= Rename;
  if ((mask & IN_ATTRIB) != 0) op |= Chmod;
  return op;
}

}  // namespace

Watcher::Watcher(base::UniqueFd fd) : fd_(std::move(fd)), buf_(kReadBuffer) {}

Watcher::~Watcher() { Close(); }

base::Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::SysError("inotify_init1", "", errno);
  return std::unique_ptr<Watcher>(new Watcher(base::UniqueFd(fd)));
}

base::Status Watcher::Add(const std::string& dir) {
  std::string path = base::CleanPath(dir);
  if (!fd_.valid()) return base::SysError("watch", path, EBADF);
  // The watch goes on the directory the safe walk reached, named through
  // its descriptor: a parent swapped for a user's link leads nowhere.
  auto reached = base::OpenDirNoForeignLinks(path);
  if (!reached) {
    if (int e = base::ErrnoOf(reached.error()); e != 0) return base::SysError("watch", path, e);
    return base::Error::Wrap(reached.error(), "watch " + path);
  }
  const std::string byFd = "/proc/self/fd/" + std::to_string(reached->get());
  int wd = inotify_add_watch(fd_.get(), byFd.c_str(), kWatchMask);
  if (wd < 0) return base::SysError("watch", path, errno);
  paths_[wd] = std::move(path);
  return base::Ok();
}

void Watcher::Close() {
  fd_.reset();  // the kernel drops every watch with the instance
  paths_.clear();
}

Watcher::WaitResult Watcher::Wait(int wakeFd, std::vector<WatchItem>& out, int timeoutMs) {
  return waitFor(wakeFd, out, timeoutMs);
}

Watcher::WaitResult Watcher::Poll(int wakeFd, std::vector<WatchItem>& out) {
  return waitFor(wakeFd, out, 0);
}

Watcher::WaitResult Watcher::waitFor(int wakeFd, std::vector<WatchItem>& out, int timeoutMs) {
  for (;;) {
    if (!fd_.valid()) return WaitResult::Closed;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.emplace_back(base::SysError("poll", "", errno));
      return WaitResult::Items;
    }
    if (n == 0) return WaitResult::Idle;
    bool haveEvents = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    bool woken = wakeFd >= 0 && fds[1].revents != 0;
    // Neither source has priority: alternate when both are ready.
    if (woken && (!haveEvents || (pick_++ & 1U) == 0)) return WaitResult::Woken;
    size_t before = out.size();
    readAvailable(out);
    if (out.size() > before) return WaitResult::Items;
    if (timeoutMs == 0) return WaitResult::Idle;
  }
}

void Watcher::readAvailable(std::vector<WatchItem>& out) {
  for (int i = 0; i < kMaxReadsPerWait; ++i) {
    ssize_t n = read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) out.emplace_back(base::SysError("read", "inotify", errno));
      return;
    }
    decode(buf_.data(), static_cast<size_t>(n), out);
    // A short read means the queue is empty now; skip the extra syscall.
    if (static_cast<size_t>(n) < buf_.size() / 2) return;
  }
}

void Watcher::decode(const char* buf, size_t len, std::vector<WatchItem>& out) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof ev;
    off += sizeof ev + ev.len;
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      out.emplace_back(base::Error("inotify event queue overflowed: events were lost",
                                   std::make_shared<QueueOverflow>()));
      continue;
    }
    auto it = paths_.find(ev.wd);
    if (it == paths_.end()) continue;  // a watch we already ended
    if ((ev.mask & IN_IGNORED) != 0) {
      // The watch ended without the directory being deleted or moved (its
      // file system went away): to the owner it is gone all the same.
      out.emplace_back(FileEvent{std::move(it->second), Remove});
      paths_.erase(it);
      continue;
    }
    std::string path = it->second;
    if (ev.len > 0) {
      path += '/';
      path += std::string_view(name, strnlen(name, ev.len));
    }
    if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      // A moved directory keeps its kernel watch: end it, so that events
      // from its new place are not reported under the old path.
      if ((ev.mask & IN_MOVE_SELF) != 0) inotify_rm_watch(fd_.get(), ev.wd);
      paths_.erase(it);
    }
    uint32_t op = toOps(ev.mask);
    if (op != 0) out.emplace_back(FileEvent{std::move(path), op});
  }
}

}  // namespace tavo::daemon
