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
bool trustedOwner(uint32_t owner, uint32_t self) { return owner == 0 || owner == self; }

// One walk in progress: the directory reached so far and what is left.
// `op` names the operation in errors about the path's elements.
class Walk {
 public:
  Walk(const std::string& path, MissingDirs missing, const char* op, unsigned* modes)
      : path_(path), missing_(missing), op_(op), modes_(modes) {}

  Result<UniqueFd> run();

 private:
  Status restart(bool absolute);
  Status step(const std::string& name);
  Result<UniqueFd> openElement(const std::string& name, const std::string& shown);
  Status judgeLink(const struct stat& link, const std::string& shown) const;
  Status followLink(const UniqueFd& link, const std::string& shown);
  Status passed(int fd, const std::string& shown);

  const std::string& path_;
  const MissingDirs missing_;
  const char* const op_;
  unsigned* const modes_;  // the AND of the modes passed, when asked for
  UniqueFd dir_;
  std::string shown_;  // the directory reached, as text for messages
  std::vector<std::string> todo_;
  int links_ = 0;
};

Result<UniqueFd> Walk::run() {
  if (path_.find('\0') != std::string::npos || path_.empty()) return SysError(op_, path_, EINVAL);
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
    if (!up.valid()) return SysError(op_, joined(shown_, name), errno);
    if (Status s = passed(up.get(), joined(shown_, name)); !s) return s;
    dir_ = std::move(up);
    shown_ = shown_.empty() ? ".." : ParentDir(shown_);
    return Ok();
  }
  const std::string shown = joined(shown_, name);
  auto entry = openElement(name, shown);
  if (!entry) return entry.error();
  struct stat st {};
  if (::fstat(entry->get(), &st) != 0) return SysError("stat", shown, errno);
  if (S_ISLNK(st.st_mode)) {
    if (Status s = judgeLink(st, shown); !s) return s;
    return followLink(*entry, shown);
  }
  if (!S_ISDIR(st.st_mode)) return SysError(op_, shown, ENOTDIR);
  if (modes_ != nullptr) *modes_ &= static_cast<unsigned>(st.st_mode) & 07777;
  dir_ = std::move(*entry);
  shown_ = shown;
  return Ok();
}

// The link and the directory holding it (dir_, where it was opened) are
// judged as they are now: a link renamed into a directory that others may
// write is refused even when root made it for another place.
Status Walk::judgeLink(const struct stat& link, const std::string& shown) const {
  struct stat holder {};
  if (::fstat(dir_.get(), &holder) != 0) return SysError("stat", shown_, errno);
  switch (JudgeLink(link.st_uid, holder.st_uid, holder.st_mode, ::geteuid())) {
    case LinkVerdict::Follow:
      return Ok();
    case LinkVerdict::ForeignOwner:
      return Error(
          shown + ": symbolic link owned by uid " + std::to_string(link.st_uid) + " refused",
          std::make_shared<const ForeignLinkDetail>(shown, link.st_uid));
    case LinkVerdict::WritableDir:
      break;
  }
  return Error(shown + ": symbolic link in a directory writable by others refused",
               std::make_shared<const ForeignLinkDetail>(shown, link.st_uid));
}

// The element itself, never what a link in its place points to: O_PATH with
// O_NOFOLLOW opens the link, so its owner and target are judged on the very
// entry that was opened.
Result<UniqueFd> Walk::openElement(const std::string& name, const std::string& shown) {
  for (int tries = 0;; ++tries) {
    UniqueFd entry(::openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.valid()) return entry;
    int e = errno;
    if (e != ENOENT || missing_ != MissingDirs::Create || tries > 0) {
      return SysError(op_, shown, e);
    }
    // Whoever wins a race to make it (the entry may then be anything),
    // the next open judges what is there.
    if (::mkdirat(dir_.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return SysError("mkdir", shown, errno);
    }
  }
}

Status Walk::followLink(const UniqueFd& link, const std::string& shown) {
  if (++links_ > MaxLinksFollowed) return SysError(op_, path_, ELOOP);
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return SysError("readlink", shown, errno);
  if (static_cast<size_t>(n) >= sizeof target) return SysError("readlink", shown, ENAMETOOLONG);
  std::string_view to(target, static_cast<size_t>(n));
  if (to.empty()) return SysError(op_, shown, ENOENT);
  if (to.front() == '/') {
    if (Status s = restart(true); !s) return s;
  }
  // A relative target goes on from the link's own directory (dir_).
  pushElements(todo_, to);
  return Ok();
}

// Most paths hold no link at all: one call that refuses every link opens
// them (every file of a burst is opened several times). A link, a missing
// directory or an older kernel take the walk, which also gives the error.
UniqueFd openWithoutLinks(const std::string& path) {
  if (path.find('\0') != std::string::npos) return UniqueFd();
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

}  // namespace

LinkVerdict JudgeLink(uint32_t linkOwner, uint32_t dirOwner, uint32_t dirMode, uint32_t self) {
  if (!trustedOwner(linkOwner, self)) return LinkVerdict::ForeignOwner;
  // Whoever owns the directory can give themselves write permission.
  const bool othersWrite = !trustedOwner(dirOwner, self) || (dirMode & (S_IWGRP | S_IWOTH)) != 0;
  const bool stickyOfOwner = (dirMode & S_ISVTX) != 0 && dirOwner == linkOwner;
  return othersWrite && !stickyOfOwner ? LinkVerdict::WritableDir : LinkVerdict::Follow;
}

Result<UniqueFd> OpenDirNoForeignLinks(const std::string& path, MissingDirs missing,
                                       unsigned* sharedModes) {
  // A caller who needs the modes on the way takes the walk.
  if (sharedModes == nullptr) {
    if (UniqueFd dir = openWithoutLinks(path); dir.valid()) return dir;
  }
  return Walk(path, missing, "open", sharedModes).run();
}

Result<UniqueFd> MakeDirNoForeignLinks(const std::string& path) {
  if (UniqueFd dir = openWithoutLinks(path); dir.valid()) return dir;
  return Walk(path, MissingDirs::Create, "mkdir", nullptr).run();
}

}  // namespace tavo::base
