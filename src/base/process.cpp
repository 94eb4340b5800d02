#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "base/fs.h"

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
  int dupTo(int fd, int target) { return posix_spawn_file_actions_adddup2(&fa_, fd, target); }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Spawn attributes: the child starts with no blocked signals, whatever the
// calling thread has blocked (the daemon blocks SIGINT and SIGTERM), and,
// with `ownGroup`, as the leader of a new process group.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool ownGroup = false) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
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

std::vector<char*> argvOf(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts `path` with argv[0] `name`. Lines the program printed before must
// reach a shared stream before the tool's own output, so every stream is
// flushed first.
Result<pid_t> spawn(const std::string& path, const std::string& name,
                    const std::vector<std::string>& args, const FileActions& actions,
                    const SpawnAttr& attr) {
  std::vector<char*> argv = argvOf(name, args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return SysError("fork/exec", path, rc);
  return pid;
}

// Waits for `pid` to end and returns its wait status.
Result<int> reap(pid_t pid, const std::string& path) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", path, errno);
  }
  return status;
}

// Starts `path` by fork and exec, for what posix_spawn cannot set up: a
// limit on the size of the files the program writes. Between fork and exec
// the child makes only async-signal-safe calls (the parent may have other
// threads). A failed exec is reported through a pipe closed by the exec.
Result<pid_t> spawnLimited(const std::string& path, const std::string& name,
                           const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::vector<char*> argv = argvOf(name, args);
  const Stream streams[] = {opts.in, opts.out, opts.err};
  const rlimit limit{opts.maxFileBytes, opts.maxFileBytes};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return SysError("pipe", path, errno);
  UniqueFd readEnd(report[0]);
  UniqueFd writeEnd(report[1]);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return SysError("fork/exec", path, errno);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    int err = 0;
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
        sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      err = errno;
    }
    for (int fd = 0; fd < 3 && err == 0; ++fd) {
      if (streams[fd] != Stream::Null) continue;
      int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null < 0 || dup2(null, fd) < 0) err = errno;
      if (null > 2) close(null);
    }
    if (err == 0) {
      execv(path.c_str(), argv.data());
      err = errno;
    }
    (void)!write(writeEnd.get(), &err, sizeof err);
    _exit(127);
  }
  writeEnd.reset();
  int err = 0;
  ssize_t n;
  do {
    n = read(readEnd.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)reap(pid, path);
    return SysError("fork/exec", path, err);
  }
  return pid;
}

// A child that leads its own process group. Until it is reaped its id
// cannot be reused, so killing the group never reaches a stranger; the
// destructor kills and reaps a child left running on an early return.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ~ChildGroup() {
    if (reaped_) return;
    KillGroup();
    (void)Reap("");
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  /// True once the child has ended (it stays a zombie until Reap).
  bool Ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  void KillGroup() const { (void)kill(-pid_, SIGKILL); }
  Result<int> Reap(const std::string& path) {
    reaped_ = true;
    return reap(pid_, path);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Collects what a child writes to a pipe, keeping the first `max` bytes.
class OutputReader {
 public:
  OutputReader(int fd, std::size_t max) : fd_(fd), max_(max) {}

  /// Reads until the child has ended; false when `deadline` passed first.
  bool UntilExit(const ChildGroup& child, std::chrono::steady_clock::time_point deadline) {
    while (!child.Ended()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (eof_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        readSome(std::chrono::milliseconds(10));
      }
    }
    return true;
  }
  /// Reads what is left until end of file or `deadline`.
  void Drain(std::chrono::steady_clock::time_point deadline) {
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      readSome(std::chrono::milliseconds(10));
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  void readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      eof_ = true;
      return;
    }
    if (n < 0) return;
    std::size_t keep = std::min(static_cast<std::size_t>(n), max_ - std::min(max_, out_.size()));
    out_.append(buf, keep);
  }

  int fd_;
  std::size_t max_;
  bool eof_ = false;
  std::string out_;
};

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
  Result<pid_t> pid = opts.maxFileBytes != 0 ? spawnLimited(*path, name, args, opts)
                                             : spawn(*path, name, args, actions, attr);
  if (!pid) return pid.error();
  Result<int> status = reap(*pid, *path);
  if (!status) return status.error();
  return describeWaitStatus(*status);
}

Result<CapturedRun> RunCaptured(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout, std::size_t maxOutput) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return SysError("pipe", *path, errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  FileActions actions;
  for (int rc : {actions.nullStream(STDIN_FILENO), actions.dupTo(writeEnd.get(), STDOUT_FILENO),
                 actions.nullStream(STDERR_FILENO)}) {
    if (rc != 0) return SysError("spawn", *path, rc);
  }
  SpawnAttr attr(true);
  Result<pid_t> pid = spawn(*path, name, args, actions, attr);
  if (!pid) return pid.error();
  writeEnd.reset();  // the pipe ends when the child and its descendants close theirs

  ChildGroup child(*pid);
  CapturedRun run;
  OutputReader reader(readEnd.get(), maxOutput);
  run.timedOut = !reader.UntilExit(child, deadline);
  child.KillGroup();
  reader.Drain(deadline);
  run.out = reader.Take();
  Result<int> status = child.Reap(*path);
  if (!status) return status.error();
  run.status = describeWaitStatus(*status);
  run.exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return run;
}

}  // namespace tavo::base
