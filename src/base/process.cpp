#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

extern char** environ;

namespace tavo::base {
namespace {

// The operator sees these names after "signal: "; they are the customary
// Linux descriptions in lower case, fixed here rather than taken from
// strsignal(3), whose wording depends on the C library and locale.
const char* signalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  return sig > 0 && sig < kCount ? kNames[sig] : nullptr;
}

// An executable regular file (any execute bit), as the search through PATH
// requires. Returns 0 or the errno that disqualifies `path`.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

// Resolves `name` to the file to execute. A name with a "/" is used as it
// is; any other is searched in the directories of PATH, in order (an empty
// entry means the working directory). Without PATH nothing is found.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = checkExecutable(name);
    if (err == 0) return name;
    return Error::Wrap(SysError("stat", name, err), "exec: \"" + name + "\"");
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  for (size_t start = 0; !name.empty() && !dirs.empty();) {
    size_t colon = dirs.find(':', start);
    std::string_view dir =
        dirs.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (checkExecutable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

// posix_spawn file actions that put the chosen standard streams on the
// null device; released on every way out.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int nullStream(int fd) {
    int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0);
  }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Spawn attributes: the child starts with no blocked signals, whatever the
// calling thread has blocked (the daemon blocks SIGINT and SIGTERM).
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Status describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Ok();
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: ";
    text += name != nullptr ? std::string(name) : "signal " + std::to_string(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("exit status unknown");
}

}  // namespace

Status RunTool(const std::string& name, const std::vector<std::string>& args,
               const ProcessOptions& opts) {
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();

  FileActions actions;
  const Stream streams[] = {opts.in, opts.out, opts.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] != Stream::Null) continue;
    if (int rc = actions.nullStream(fd); rc != 0) return SysError("open", "/dev/null", rc);
  }
  SpawnAttr attr;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Lines the program printed before must reach a shared stream before the
  // tool's own output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return SysError("fork/exec", *path, rc);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", *path, errno);
  }
  return describeWaitStatus(status);
}

}  // namespace tavo::base
