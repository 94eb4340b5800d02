#include "state/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/safe_dir.h"

namespace tavo::state {

int SyncDir(int dir) {
  base::UniqueFd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return errno;
  return ::fsync(d.get()) == 0 ? 0 : errno;
}

base::Result<base::UniqueFd> OpenStateDir(const std::string& dir, base::MissingDirs missing) {
  const std::string parent = base::ParentDir(dir);
  const std::string leaf(base::BaseName(dir));
  auto up = base::OpenDirNoForeignLinks(parent, missing);
  if (!up.ok()) return up.error();
  if (missing == base::MissingDirs::Fail) {
    // Only opened below: a missing leaf is ENOENT there.
  } else if (::mkdirat(up->get(), leaf.c_str(), 0700) == 0) {
    // The new directory survives a power cut only once its parent is synced.
    if (int e = SyncDir(up->get()); e != 0) return base::SysError("sync", parent, e);
  } else if (errno != EEXIST) {
    return base::SysError("mkdir", dir, errno);
  }
  base::UniqueFd fd(
      ::openat(up->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) {
    return base::Error(dir + ": owned by uid " + std::to_string(st.st_uid) + ", not " +
                       std::to_string(::geteuid()));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return base::SysError("chmod", dir, errno);
  }
  return fd;
}

base::Status ReplaceStateFile(int dir, const std::string& name, const std::string& path,
                              const std::string& dirPath, const std::function<int(int fd)>& write) {
  const std::string tmp = name + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  base::UniqueFd fd(
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::SysError("open", path, errno);
  auto fail = [&](const char* op, int e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::SysError(op, path, e);
  };
  if (int e = write(fd.get()); e != 0) return fail("write", e);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail("rename", errno);
  if (int e = SyncDir(dir); e != 0) return base::SysError("sync", dirPath, e);
  return base::Ok();
}

}  // namespace tavo::state
