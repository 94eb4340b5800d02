// Runs the real executable in a private mount namespace whose /etc,
// /usr/local/bin, /var/lib and /run are overlays: the program sees the
// machine's files, but everything it writes there lands in this sandbox's
// upper directories, and the machine's real ones are never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavo::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

class SandboxProcess;

class Sandbox {
 public:
  Sandbox();

  /// The file the program sees as /etc/<name> (in the overlay's upper dir).
  std::string EtcFile(const std::string& name) const;
  /// The file the program sees as /usr/local/bin/<name>.
  std::string BinFile(const std::string& name) const;
  /// The file the program sees as /var/lib/<name> (the daemon's state).
  std::string VarLibFile(const std::string& name) const;
  /// The file the program sees as /run/<name> (an overlay too, with the
  /// machine's /run/tavo-connect hidden: the daemon's copy of its mark for
  /// the boot).
  std::string RunFile(const std::string& name) const;
  /// A scratch directory for the test's own files (outside the overlays).
  std::string Work(const std::string& name = "") const;

  /// Places an executable script `name` in a directory that comes first on
  /// the program's PATH (stub systemctl, journalctl, curl).
  void AddTool(const std::string& name, const std::string& script);
  /// Replaces the program's PATH (default: the stub directory, then the
  /// test's own PATH).
  void SetPath(const std::string& path) { path_ = path; }
  /// Sets an environment variable of the program (e.g. NOTIFY_SOCKET, as
  /// systemd sets it for a service).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  const std::string& StubDir() const { return stubDir_; }

  /// Lays an overlay over /usr/local/share as well, so that the program
  /// (and RunProgram's) can add files there (a site's CA certificate under
  /// /usr/local/share/ca-certificates). Call before the first run.
  void OverlayUsrLocalShare();
  /// The file the program sees as /usr/local/share/<name> (with the overlay).
  std::string ShareFile(const std::string& name) const;

  /// Mounts a tmpfs of `bytes` over the existing directory `dir` for the
  /// program only (a small file system that fills up). The test sees it as
  /// /proc/<pid>/root<dir> while the program runs.
  void MountTmpfs(const std::string& dir, std::size_t bytes);
  /// Makes the existing directory `dir` read-only for the program only (a
  /// bind mount of it on itself, remounted read-only: a state disk gone
  /// read-only). Reading works as before; every write fails with "read-only
  /// file system".
  void MountReadOnly(const std::string& dir);

  /// Runs `binary args...` to its end with `input` on standard input (fd 0
  /// closed when `closeStdin`), bounded by `timeout` (then killed).
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                std::chrono::seconds timeout = std::chrono::seconds(60),
                bool closeStdin = false) const;

  /// Runs another program (`argv[0]` found through PATH) in a namespace
  /// like the executable's, with the same overlays: what it writes to /etc
  /// is what the executable sees next (update-ca-certificates, say). With
  /// `beside`, in the mount namespace of that running program instead, so
  /// that the program sees the change while it runs (an overlay does not
  /// show what another mount of it wrote meanwhile).
  RunResult RunProgram(const std::vector<std::string>& argv, const SandboxProcess* beside = nullptr,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  /// How the program's standard input is set up.
  enum class Stdin { Null, Pipe, Closed };

  /// Starts the executable in the background. With Stdin::Pipe, `input` is
  /// written to its standard input, which is then closed.
  std::unique_ptr<SandboxProcess> Start(const std::vector<std::string>& args,
                                        Stdin mode = Stdin::Null,
                                        const std::string& input = "") const;

  /// Starts the executable in the mount namespace of `beside`, a program of
  /// this sandbox that still runs: it sees the very files and mounts that
  /// one sees (its /etc, /var/lib), as a second program started on the
  /// same machine would. (A new namespace over the same directories would
  /// be another mount, whose files and locks that program does not share.)
  std::unique_ptr<SandboxProcess> StartBeside(const SandboxProcess& beside,
                                              const std::vector<std::string>& args) const;

  /// The executable under test: TAVO_TEST_BINARY from the environment when
  /// set, else this build's (TAVO_BINARY).
  std::string binary;

 private:
  std::vector<std::string> commandLine(const std::string& program,
                                       const std::vector<std::string>& args) const;
  std::unique_ptr<SandboxProcess> startArgv(const std::vector<std::string>& argv, Stdin mode,
                                            const std::string& input) const;
  TempDir root_;
  std::string stubDir_;
  std::string path_;
  std::string extraMounts_;
  std::map<std::string, std::string> env_;
  friend class SandboxProcess;
};

/// A program running in a sandbox; its output is collected as it arrives.
class SandboxProcess {
 public:
  SandboxProcess(pid_t pid, int outFd, int errFd, int inFd, std::string input);
  ~SandboxProcess();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  /// Waits until standard output contains `text` (true) or `timeout` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  /// Counts occurrences of `text` in standard output so far.
  int CountOutput(const std::string& text);
  /// Waits for the end of the process; kills it after `timeout`.
  RunResult Wait(std::chrono::milliseconds timeout);
  std::string Output();

 private:
  void readLoop();
  pid_t pid_;
  int outFd_, errFd_;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  bool reaped_ = false;
  std::thread reader_;
};

}  // namespace tavo::testing
