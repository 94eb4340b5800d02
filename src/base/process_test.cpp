#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace tavo::base {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavo-process-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    if (path != nullptr) savedPath_ = path;
  }
  void TearDown() override {
    if (savedPath_) {
      setenv("PATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string join(const std::string& name) const { return dir_ + "/" + name; }

  std::string writeFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = join(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    chmod(p.c_str(), mode);
    return p;
  }

  static std::string errorText(const Status& s) { return s.ok() ? "ok" : s.error().Message(); }

  std::string dir_;
  std::optional<std::string> savedPath_;
};

// Points one of this process's standard streams at a file for the life of
// the guard, so that what a tool shares with us can be told apart.
class RedirectFd {
 public:
  RedirectFd(int fd, const std::string& path) : fd_(fd) {
    std::cout.flush();
    std::fflush(nullptr);
    saved_ = dup(fd);
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    dup2(f, fd);
    close(f);
  }
  ~RedirectFd() {
    std::cout.flush();
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
  }
  RedirectFd(const RedirectFd&) = delete;
  RedirectFd& operator=(const RedirectFd&) = delete;

 private:
  int fd_;
  int saved_;
};

// Restores the default action of a signal for one test: a child inherits an
// ignored signal, and a test runner started in the background ignores SIGINT.
class DefaultSignal {
 public:
  explicit DefaultSignal(int sig) : sig_(sig) { old_ = signal(sig, SIG_DFL); }
  ~DefaultSignal() { signal(sig_, old_); }
  DefaultSignal(const DefaultSignal&) = delete;
  DefaultSignal& operator=(const DefaultSignal&) = delete;

 private:
  int sig_;
  sighandler_t old_;
};

TEST_F(ProcessTest, OutcomeTexts) {
  struct Case {
    std::string script;
    int signal;
    std::string want;
  };
  const Case cases[] = {
      {"exit 0", 0, "ok"},
      {"exit 1", 0, "exit status 1"},
      {"exit 3", 0, "exit status 3"},
      {"exit 255", 0, "exit status 255"},
      {"kill -KILL $$", SIGKILL, "signal: killed"},
      {"kill -TERM $$", SIGTERM, "signal: terminated"},
      {"kill -INT $$", SIGINT, "signal: interrupt"},
      {"kill -HUP $$", SIGHUP, "signal: hangup"},
      {"ulimit -c 0; kill -SEGV $$", SIGSEGV, "signal: segmentation fault"},
      {"ulimit -c 0; kill -ABRT $$", SIGABRT, "signal: aborted"},
      {"kill -PIPE $$", SIGPIPE, "signal: broken pipe"},
      {"kill -USR1 $$", SIGUSR1, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    std::optional<DefaultSignal> dfl;
    if (c.signal != 0 && c.signal != SIGKILL) dfl.emplace(c.signal);
    EXPECT_EQ(errorText(RunTool("sh", {"-c", c.script}, {})), c.want) << c.script;
  }
}

TEST_F(ProcessTest, ToolNotOnSearchPath) {
  fs::create_directories(join("plain"));
  writeFile("plain/tool", "#!/bin/sh\nexit 0\n", 0644);  // not executable
  fs::create_directories(join("dir/tool"));              // a directory
  const std::string want = "exec: \"tool\": executable file not found in $PATH";

  setenv("PATH", (join("plain") + ":" + join("dir") + ":" + join("missing")).c_str(), 1);
  EXPECT_EQ(errorText(RunTool("tool", {}, {})), want);

  setenv("PATH", "", 1);
  EXPECT_EQ(errorText(RunTool("tool", {}, {})), want);

  unsetenv("PATH");
  EXPECT_EQ(errorText(RunTool("sh", {"-c", "exit 0"}, {})),
            "exec: \"sh\": executable file not found in $PATH");

  setenv("PATH", savedPath_.value_or("/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(errorText(RunTool("tavo-connect-no-such-tool", {}, {})),
            "exec: \"tavo-connect-no-such-tool\": executable file not found in $PATH");
}

TEST_F(ProcessTest, SearchPathOrderDecides) {
  fs::create_directories(join("first"));
  fs::create_directories(join("second"));
  std::string out = join("which");
  writeFile("first/tool", "#!/bin/sh\necho first > \"$1\"\n", 0755);
  writeFile("second/tool", "#!/bin/sh\necho second > \"$1\"\n", 0755);
  fs::create_directories(join("empty/tool"));  // a directory does not shadow

  setenv("PATH", (join("empty") + ":" + join("first") + ":" + join("second")).c_str(), 1);
  ASSERT_TRUE(RunTool("tool", {out}, {}).ok());
  EXPECT_EQ(slurp(out), "first\n");

  setenv("PATH", (join("second") + ":" + join("first")).c_str(), 1);
  ASSERT_TRUE(RunTool("tool", {out}, {}).ok());
  EXPECT_EQ(slurp(out), "second\n");
}

TEST_F(ProcessTest, ArgumentsReachTheToolVerbatimWithoutAShell) {
  std::string out = join("args");
  writeFile("record", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TAVO_RECORD\"\n", 0755);
  setenv("TAVO_RECORD", out.c_str(), 1);  // the environment is passed on too
  setenv("PATH", dir_.c_str(), 1);
  const std::vector<std::string> args = {"a b", "'q'", "\"dq\"", "$HOME", ";", "", "*", "x\ty"};
  ASSERT_TRUE(RunTool("record", args, {}).ok());
  unsetenv("TAVO_RECORD");
  EXPECT_EQ(slurp(out), "a b\n'q'\n\"dq\"\n$HOME\n;\n\n*\nx\ty\n");
}

TEST_F(ProcessTest, StreamsGoToNullOrAreShared) {
  struct Case {
    ProcessOptions opts;
    bool inherit[3];
  };
  const Case cases[] = {
      {{Stream::Null, Stream::Null, Stream::Null}, {false, false, false}},
      {{Stream::Null, Stream::Inherit, Stream::Inherit}, {false, true, true}},
      {{Stream::Null, Stream::Null, Stream::Inherit}, {false, false, true}},
      {{Stream::Inherit, Stream::Inherit, Stream::Null}, {true, true, false}},
  };
  std::string ours[3] = {join("our-in"), join("our-out"), join("our-err")};
  std::string seen = join("seen");
  // Started by posix_spawn, and by fork and exec with a file size limit.
  for (const Case& c : cases) {
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
      ProcessOptions opts = c.opts;
      opts.maxFileBytes = limit;
      {
        RedirectFd in(0, ours[0]), out(1, ours[1]), err(2, ours[2]);
        Status s = RunTool("sh",
                           {"-c",
                            "o=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                            "printf '%s\\n' \"$o\" > \"$1\"",
                            "sh", seen},
                           opts);
        ASSERT_TRUE(s.ok()) << errorText(s);
      }
      std::string want;
      for (int fd = 0; fd < 3; ++fd) want += (c.inherit[fd] ? ours[fd] : "/dev/null") + "\n";
      EXPECT_EQ(slurp(seen), want) << "limit " << limit;
    }
  }
}

// A file may not grow beyond the limit: the write fails (EFBIG), the tool is
// not killed by SIGXFSZ and goes on; the limit is the child's alone.
TEST_F(ProcessTest, FileSizeLimitHoldsInTheChildOnly) {
  const std::string big = join("big"), rc = join("rc");
  ProcessOptions opts;
  opts.maxFileBytes = 1000;
  Status s = RunTool(
      "sh", {"-c", "head -c 5000 /dev/zero > \"$1\"; echo $? > \"$2\"", "sh", big, rc}, opts);
  EXPECT_EQ(errorText(s), "ok");
  EXPECT_EQ(fs::file_size(big), 1000u);
  EXPECT_NE(slurp(rc), "0\n");
  writeFile("after", std::string(5000, 'x'), 0644);  // this process: no limit
  EXPECT_EQ(fs::file_size(join("after")), 5000u);
  // A program that cannot be executed is reported as with posix_spawn.
  writeFile("tool", "touch " + join("marker") + "\n", 0755);
  Status noExec = RunTool(join("tool"), {}, opts);
  if (getenv("TAVO_EMULATOR") == nullptr) {
    EXPECT_EQ(errorText(noExec), "fork/exec " + join("tool") + ": exec format error");
  } else {
    EXPECT_FALSE(noExec.ok());
  }
  EXPECT_FALSE(fs::exists(join("marker")));
}

TEST_F(ProcessTest, EarlierOutputComesBeforeTheToolsOutput) {
  std::string out = join("stdout");
  {
    RedirectFd redirect(1, out);
    std::cout << "from C++\n";  // no flush: the runner must flush
    std::fputs("from C\n", stdout);
    ASSERT_TRUE(RunTool("sh", {"-c", "echo from tool"}, {Stream::Null, Stream::Inherit}).ok());
    std::cout << "after\n";
  }
  EXPECT_EQ(slurp(out), "from C++\nfrom C\nfrom tool\nafter\n");
}

TEST_F(ProcessTest, FileThatCannotBeExecutedIsNotRunByAShell) {
  std::string marker = join("marker");
  // No "#!" line: a shell fallback would run this text.
  writeFile("tool", "touch " + marker + "\n", 0755);
  setenv("PATH", dir_.c_str(), 1);
  Status s = RunTool("tool", {}, {});
  if (getenv("TAVO_EMULATOR") != nullptr) {
    // qemu-user runs posix_spawn's vfork as a plain fork, so the exec error
    // cannot reach the parent: it sees the child's exit status 127 instead.
    EXPECT_EQ(errorText(s), "exit status 127");
  } else {
    EXPECT_EQ(errorText(s), "fork/exec " + join("tool") + ": exec format error");
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, NameWithSlashIsUsedAsGiven) {
  std::string tool = writeFile("tool", "#!/bin/sh\nexit 4\n", 0755);
  setenv("PATH", "", 1);
  EXPECT_EQ(errorText(RunTool(tool, {}, {})), "exit status 4");
  EXPECT_EQ(errorText(RunTool(join("none"), {}, {})),
            "exec: \"" + join("none") + "\": stat " + join("none") + ": no such file or directory");
}

// Runs `sh -c script` with captured output; the run must start.
CapturedRun captured(const std::string& script, std::chrono::milliseconds timeout,
                     std::size_t maxOutput = 65536) {
  Result<CapturedRun> run = RunCaptured("sh", {"-c", script}, timeout, maxOutput);
  EXPECT_TRUE(run.ok()) << run.error().Message();
  return run.ok() ? *run : CapturedRun{};
}

TEST_F(ProcessTest, CapturedRunOutcomes) {
  struct Case {
    std::string script;
    std::size_t maxOutput;
    std::string status;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"echo one; echo two", 65536, "ok", 0, "one\ntwo\n"},
      {"printf partial; exit 3", 65536, "exit status 3", 3, "partial"},
      {"echo shown; kill -KILL $$", 65536, "signal: killed", -1, "shown\n"},
      {"echo only-err >&2", 65536, "ok", 0, ""},  // standard error is not captured
      {"cat", 65536, "ok", 0, ""},                // standard input is the null device
      {"head -c 100000 /dev/zero | tr '\\0' x", 1000, "ok", 0, std::string(1000, 'x')},
      {"exec >&-; sleep 0.3; exit 4", 65536, "exit status 4", 4, ""},  // closes stdout early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    CapturedRun run = captured(c.script, std::chrono::seconds(30), c.maxOutput);
    EXPECT_EQ(errorText(run.status), c.status);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, c.out);
  }
}

// The state letter of process `pid` in /proc, or 0 when it is gone.
char processState(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// True once `pid` is gone or a zombie, within a generous bound.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    char state = processState(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ProcessTest, CapturedRunIsKilledWithItsGroupAfterTheTimeout) {
  std::string pidFile = join("child.pid");
  auto start = std::chrono::steady_clock::now();
  CapturedRun run = captured("sleep 60 & echo $! > " + pidFile + "; echo started; wait",
                             std::chrono::milliseconds(500));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(errorText(run.status), "signal: killed");
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  pid_t grandchild = std::stoi(slurp(pidFile));
  EXPECT_TRUE(endsSoon(grandchild));
}

// A program that leaves a process behind holding its standard output ends
// the run when it exits itself; what it left is killed.
TEST_F(ProcessTest, CapturedRunEndsWhenTheProgramDoes) {
  auto start = std::chrono::steady_clock::now();
  CapturedRun run = captured("sleep 60 & echo $!", std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(errorText(run.status), "ok");
  ASSERT_FALSE(run.out.empty());
  EXPECT_TRUE(endsSoon(std::stoi(run.out)));
}

TEST_F(ProcessTest, CapturedRunThatCannotStart) {
  setenv("PATH", dir_.c_str(), 1);
  Result<CapturedRun> run = RunCaptured("none", {}, std::chrono::seconds(5));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), "exec: \"none\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tavo::base
