/*
 * Runs a program in a private mount namespace, where overlays catch what it writes to directories
 * such as /etc and /var/lib, and collects its output and exit status. Sandbox keeps the layer
 * directories, the extra mounts and the environment; each start turns them into a shell command
 * line, so settings must be made before the start they are for. The child's pipes pass to a
 * SandboxProcess, whose reader thread gathers both streams under a mutex while the test waits,
 * searches or sends signals. Wait reaps the child and then lets the reader finish, so the result
 * holds the output's tail.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef TAVO_BINARY
#define TAVO_BINARY ""
#endif

namespace tavo::testing {
namespace {

// Mounts the overlays (and the test's own mounts), then replaces itself
// with the program.
constexpr const char* kMountScript =
    "set -e\n"
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1/etc-up\",workdir=\"$1/etc-work\" "
    "/etc\n"
    "mount -t overlay overlay -o lowerdir=/usr/local/bin,upperdir=\"$1/bin-up\","
    "workdir=\"$1/bin-work\" /usr/local/bin\n"
    // The machine's own /var/lib/tavo-connect (a real install) stays out
    // of sight: a whiteout in the upper layer, until the program makes its
    // own (or the test put one there).
    "[ -e \"$1/varlib-up/tavo-connect\" ] || [ -L \"$1/varlib-up/tavo-connect\" ] || "
    "mknod \"$1/varlib-up/tavo-connect\" c 0 0\n"
    "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=\"$1/varlib-up\","
    "workdir=\"$1/varlib-work\" /var/lib\n"
    // The same for the runtime directory (the watch mark's copy for the
    // boot): the machine's /run/tavo-connect is hidden, and nothing the
    // program puts in /run reaches the machine's.
    "[ -e \"$1/run-up/tavo-connect\" ] || [ -L \"$1/run-up/tavo-connect\" ] || "
    "mknod \"$1/run-up/tavo-connect\" c 0 0\n"
    "mount -t overlay overlay -o lowerdir=/run,upperdir=\"$1/run-up\","
    "workdir=\"$1/run-work\" /run\n";
// $1 is the sandbox root that the mount lines use; shift drops it, leaving the program and its
// arguments in "$@". Because of exec the program keeps the shell's pid, so signals sent to that
// pid reach the program itself.
constexpr const char* kExecScript =
    "shift\n"
    "exec \"$@\"\n";

// `s` in single quotes for the shell.
std::string shellQuote(const std::string& s) {
  // A single quote can't stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns the child's pid, or -1 when fork fails. A negative `in` starts the program with no
// descriptor 0 at all, which differs from an empty input.
pid_t spawn(const std::vector<std::string>& argv, const std::string& path,
            const std::map<std::string, std::string>& env, int in, int out, int err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (in >= 0) {
    dup2(in, 0);
  } else {
    close(0);
  }
  // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive execvp although the pipe
  // ends were made with O_CLOEXEC.
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // Set before execvp, which searches this PATH, so stubs are found first. An entry named PATH in
  // `env` comes later and wins.
  setenv("PATH", path.c_str(), 1);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be written twice.
  _exit(127);
}

// Only one of the two fields is set: exit(3) gives status 3, while a death by SIGKILL gives signal
// 9 and leaves status at its default.
RunResult statusOf(int ws) {
  RunResult r;
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

// The executable under test: this build's, or another build of it named by
// TAVO_TEST_BINARY (CI runs the daemon tests against a ThreadSanitizer build
// while the test process itself stays uninstrumented).
std::string binaryUnderTest() {
  const char* other = getenv("TAVO_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : TAVO_BINARY;
}

}  // namespace

Sandbox::Sandbox() : binary(binaryUnderTest()) {
  // Reachable by every user, as a device's data directories are: what the
  // daemon makes of a file depends on who can reach it.
  chmod(root_.path().c_str(), 0755);
  // Each overlay needs its upper and work directories on the same file system, hence the pairs
  // under one root.
  for (const char* d : {"etc-up", "etc-work", "bin-up", "bin-work", "varlib-up", "varlib-work",
                        "run-up", "run-work", "share-up", "share-work", "stubs", "work"}) {
    std::filesystem::create_directories(root_.Join(d));
  }
  stubDir_ = root_.Join("stubs");
  const char* p = getenv("PATH");
  path_ = stubDir_ + ":" + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// A file put at this path appears in the sandbox as /etc/`name`, and what the program writes there
// can be read back here. The other overlay paths work alike.
std::string Sandbox::EtcFile(const std::string& name) const { return root_.Join("etc-up/" + name); }
std::string Sandbox::BinFile(const std::string& name) const { return root_.Join("bin-up/" + name); }
std::string Sandbox::VarLibFile(const std::string& name) const {
  return root_.Join("varlib-up/" + name);
}
std::string Sandbox::RunFile(const std::string& name) const { return root_.Join("run-up/" + name); }
std::string Sandbox::Work(const std::string& name) const {
  return name.empty() ? root_.Join("work") : root_.Join("work/" + name);
}

void Sandbox::AddTool(const std::string& name, const std::string& script) {
  std::string p = stubDir_ + "/" + name;
  std::ofstream(p, std::ios::trunc) << script;
  chmod(p.c_str(), 0755);
}

void Sandbox::OverlayUsrLocalShare() {
  extraMounts_ +=
      "mount -t overlay overlay -o lowerdir=/usr/local/share,upperdir=\"$1/share-up\","
      "workdir=\"$1/share-work\" /usr/local/share\n";
}

std::string Sandbox::ShareFile(const std::string& name) const {
  return root_.Join("share-up/" + name);
}

void Sandbox::MountTmpfs(const std::string& dir, std::size_t bytes) {
  extraMounts_ +=
      "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + shellQuote(dir) + "\n";
}

// The bind makes `dir` a mount point of its own; the remount then makes just that mount read-only,
// not the file system beneath it.
void Sandbox::MountReadOnly(const std::string& dir) {
  extraMounts_ += "mount --bind " + shellQuote(dir) + " " + shellQuote(dir) + "\n" +
                  "mount -o remount,bind,ro " + shellQuote(dir) + "\n";
}

std::vector<std::string> Sandbox::commandLine(const std::string& program,
                                              const std::vector<std::string>& args) const {
  // The script's "set -e" also covers the extra mounts, which run in the order they were added: if
  // one fails, the shell exits and the program never starts.
  std::string script = std::string(kMountScript) + extraMounts_ + kExecScript;
  // Private propagation keeps these mounts from reaching the machine's own namespace. The second
  // "sh" becomes $0, which makes the root $1.
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                   script,    "sh", root_.path(),    program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const std::string& input,
                       std::chrono::seconds timeout, bool closeStdin) const {
  auto proc = Start(args, closeStdin ? Stdin::Closed : Stdin::Pipe, input);
  return proc->Wait(timeout);
}

RunResult Sandbox::RunProgram(const std::vector<std::string>& argv, const SandboxProcess* beside,
                              std::chrono::seconds timeout) const {
  int out[2], err[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> line;
  if (beside != nullptr) {
    // Joins the namespace of `beside`, which must still be running, and sees its mounts as they
    // are; the mount script isn't run again.
    line = {"nsenter", "--target", std::to_string(beside->pid()), "--mount", "--"};
    line.insert(line.end(), argv.begin(), argv.end());
  } else {
    line = commandLine(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = spawn(line, path_, env_, null, out[1], err[1]);
  close(null);
  close(out[1]);
  close(err[1]);
  return SandboxProcess(pid, out[0], err[0], -1, "").Wait(timeout);
}

std::unique_ptr<SandboxProcess> Sandbox::Start(const std::vector<std::string>& args, Stdin mode,
                                               const std::string& input) const {
  return startArgv(commandLine(binary, args), mode, input);
}

std::unique_ptr<SandboxProcess> Sandbox::StartBeside(const SandboxProcess& beside,
                                                     const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(beside.pid()),
                                   "-m",      "--", binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return startArgv(argv, Stdin::Null, "");
}

std::unique_ptr<SandboxProcess> Sandbox::startArgv(const std::vector<std::string>& argv, Stdin mode,
                                                   const std::string& input) const {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Stays -1 for Stdin::Closed. No writer is started then, and `input` is ignored.
  int childIn = -1;
  if (mode == Stdin::Null) {
    childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } else if (mode == Stdin::Pipe) {
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    childIn = in[0];
  }
  pid_t pid = spawn(argv, path_, env_, childIn, out[1], err[1]);
  if (childIn >= 0) close(childIn);
  // The parent must drop its write ends, or the reader would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  return std::make_unique<SandboxProcess>(pid, out[0], err[0], in[1], input);
}

SandboxProcess::SandboxProcess(pid_t pid, int outFd, int errFd, int inFd, std::string input)
    : pid_(pid), outFd_(outFd), errFd_(errFd), reader_([this] { readLoop(); }) {
  if (inFd >= 0) {
    // A separate thread, because a write blocks once the pipe is full until the program reads. The
    // thread owns inFd; closing it gives the program its end of input, at once when `input` is
    // empty.
    writer_ = std::thread([inFd, input = std::move(input)] {
      // The program may stop reading early; a broken pipe is expected then.
      signal(SIGPIPE, SIG_IGN);
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = write(inFd, input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(inFd);
    });
  }
}

SandboxProcess::~SandboxProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled. Killing comes
  // before the joins because both threads wait on the child's pipe ends.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (writer_.joinable()) writer_.join();
  reader_.join();
  close(outFd_);
  close(errFd_);
}

void SandboxProcess::readLoop() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup sets revents without POLLIN; read then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll skips negative descriptors. outFd_ and errFd_ keep their numbers for the destructor
        // to close.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void SandboxProcess::Signal(int sig) const { kill(pid_, sig); }

bool SandboxProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Searches all of stdout so far, so text printed before the call counts. End of file also ends
  // the wait, hence the second search for the result.
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || eof_;
  }) && out_.find(text) != std::string::npos;
}

int SandboxProcess::CountOutput(const std::string& text) {
  std::lock_guard lock(mu_);
  int n = 0;
  // Counts matches that don't overlap: "aa" occurs twice in "aaaa".
  for (size_t pos = 0; (pos = out_.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
  return n;
}

std::string SandboxProcess::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

RunResult SandboxProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int ws = 0;
  for (;;) {
    // Checked before the deadline, so a child that has already ended is collected even with a zero
    // timeout. With 25 ms, the checks fall near 0, 10, 20 and 30 ms, and the last one kills.
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  {
    std::unique_lock lock(mu_);
    // A descendant of the program may still hold a pipe open, so the wait for the remaining output
    // is bounded; after five seconds the result has what arrived.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  }
  RunResult res = statusOf(ws);
  std::lock_guard lock(mu_);
  res.out = out_;
  res.err = err_;
  return res;
}

}  // namespace tavo::testing
