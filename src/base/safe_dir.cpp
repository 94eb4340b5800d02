#include "base/safe_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavo::base {
namespace {

// The elements of `path` in reverse order, so that the next one to walk is
// at the back.
void pushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) elems.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.end(), elems.rbegin(), elems.rend());
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Root's own links, and those of the user the process runs as (who could
// write the same places anyway), are part of the layout the operator made.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// One walk in progress: the directory reached so far and what is left.
class Walk {
 public:
  Walk(const std::string& path, MissingDirs missing, unsigned* modes)
      : path_(path), missing_(missing), modes_(modes) {}

  Result<UniqueFd> run();

 private:
  Status restart(bool absolute);
  Status step(const std::string& name);
  Result<UniqueFd> openElement(const std::string& name, const std::string& shown);
  Status followLink(const UniqueFd& link, const std::string& shown);
  Status passed(int fd, const std::string& shown);

  const std::string& path_;
  const MissingDirs missing_;
  unsigned* const modes_;  // the AND of the modes passed, when asked for
  UniqueFd dir_;
  std::string shown_;  // the directory reached, as text for messages
  std::vector<std::string> todo_;
  int links_ = 0;
};

Result<UniqueFd> Walk::run() {
  if (path_.find('\0') != std::string::npos || path_.empty())
    return SysError("open", path_, EINVAL);
  if (modes_ != nullptr) *modes_ = 07777;
  if (Status s = restart(path_.front() == '/'); !s) return s.error();
  pushElements(todo_, path_);
  while (!todo_.empty()) {
    std::string name = std::move(todo_.back());
    todo_.pop_back();
    if (Status s = step(name); !s) return s.error();
  }
  return std::move(dir_);
}

Status Walk::restart(bool absolute) {
  shown_ = absolute ? "/" : "";
  dir_.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) return SysError("open", absolute ? "/" : ".", errno);
  return passed(dir_.get(), absolute ? "/" : ".");
}

// Takes in the modes of a directory the walk reached, when asked for.
Status Walk::passed(int fd, const std::string& shown) {
  if (modes_ == nullptr) return Ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", shown, errno);
  *modes_ &= static_cast<unsigned>(st.st_mode) & 07777;
  return Ok();
}

Status Walk::step(const std::string& name) {
  if (name == ".") return Ok();
  if (name == "..") {
    // The parent of the directory actually reached, as the kernel would.
    UniqueFd up(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return SysError("open", joined(shown_, name), errno);
    if (Status s = passed(up.get(), joined(shown_, name)); !s) return s;
    dir_ = std::move(up);
    shown_ = shown_.empty() ? ".." : ParentDir(shown_);
    return Ok();
  }
  const std::string shown = joined(shown_, name);
  auto fd = openElement(name, shown);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return SysError("stat", shown, errno);
  if (S_ISLNK(st.st_mode)) {
    if (!trustedOwner(st.st_uid)) {
      return Error(shown + ": symbolic link owned by uid " + std::to_string(st.st_uid) + " refused",
                   std::make_shared<const ForeignLinkDetail>(shown, st.st_uid));
    }
    return followLink(*fd, shown);
  }
  if (!S_ISDIR(st.st_mode)) return SysError("open", shown, ENOTDIR);
  if (modes_ != nullptr) *modes_ &= static_cast<unsigned>(st.st_mode) & 07777;
  dir_ = std::move(*fd);
  shown_ = shown;
  return Ok();
}

// The element itself, never what a link in its place points to: O_PATH with
// O_NOFOLLOW opens the link, so its owner and target are judged on the very
// entry that was opened.
Result<UniqueFd> Walk::openElement(const std::string& name, const std::string& shown) {
  for (int tries = 0;; ++tries) {
    UniqueFd fd(::openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    int e = errno;
    if (e != ENOENT || missing_ != MissingDirs::Create || tries > 0) {
      return SysError("open", shown, e);
    }
    // Whoever wins a race to make it (the entry may then be anything),
    // the next open judges what is there.
    if (::mkdirat(dir_.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return SysError("mkdir", shown, errno);
    }
  }
}

Status Walk::followLink(const UniqueFd& link, const std::string& shown) {
  if (++links_ > MaxLinksFollowed) return SysError("open", path_, ELOOP);
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return SysError("readlink", shown, errno);
  if (static_cast<size_t>(n) >= sizeof target) return SysError("readlink", shown, ENAMETOOLONG);
  std::string_view to(target, static_cast<size_t>(n));
  if (to.empty()) return SysError("open", shown, ENOENT);
  if (to.front() == '/') {
    if (Status s = restart(true); !s) return s;
  }
  // A relative target goes on from the link's own directory (dir_).
  pushElements(todo_, to);
  return Ok();
}

}  // namespace

Error Cancelled() { return Error("cancelled", std::make_shared<const CancelledDetail>()); }

Result<UniqueFd> OpenDirNoForeignLinks(const std::string& path, MissingDirs missing,
                                       unsigned* sharedModes) {
  // Most paths hold no link at all: one call that refuses every link opens
  // them (every file of a burst is opened several times). A link, a missing
  // directory or an older kernel take the walk, which also gives the error;
  // so does a caller who needs the modes on the way.
  if (sharedModes == nullptr && path.find('\0') == std::string::npos) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (fd.valid()) return fd;
  }
  return Walk(path, missing, sharedModes).run();
}

}  // namespace tavo::base
