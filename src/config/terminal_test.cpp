#include "config/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace tavo::config {
namespace {

// Both ends of a new pseudo-terminal, closed at the end of the test.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }
  termios settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

bool echoes(const termios& t) { return (t.c_lflag & ECHO) != 0; }

TEST(TerminalEchoTest, HidesOnlyTheEchoAndPutsEverythingBack) {
  Pty pty;
  const termios before = pty.settings();
  ASSERT_TRUE(echoes(before));
  TerminalEcho echo(pty.slave());
  ASSERT_TRUE(echo.Hide());
  const termios hidden = pty.settings();
  EXPECT_FALSE(echoes(hidden));
  EXPECT_EQ(hidden.c_lflag & ICANON, before.c_lflag & ICANON);  // Enter still ends the line
  EXPECT_EQ(hidden.c_iflag, before.c_iflag);
  EXPECT_EQ(hidden.c_oflag, before.c_oflag);
  echo.Restore();
  const termios after = pty.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TerminalEchoTest, AnythingButATerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int fd : {fds[0], fds[1], -1}) {
    TerminalEcho echo(fd);
    EXPECT_FALSE(echo.Hide()) << fd;
    HiddenInput scope(&echo);
    EXPECT_FALSE(scope.hidden());
  }
  close(fds[0]);
  close(fds[1]);
  HiddenInput none(nullptr);
  EXPECT_FALSE(none.hidden());
}

// A signal that ends the program while the key is typed gives the terminal
// its echo back; the program still ends by that signal. A handler that was
// there before the prompt is back after it.
TEST(TerminalEchoTest, EndingSignalRestoresTheEchoFirst) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    Pty pty;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT would dump core
      setrlimit(RLIMIT_CORE, &noCore);
      TerminalEcho echo(pty.slave());
      HiddenInput scope(&echo);
      if (!scope.hidden()) _exit(2);
      raise(sig);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(echoes(pty.settings())) << sig;
  }
}

void noteSignal(int) {}

TEST(TerminalEchoTest, EarlierHandlersComeBack) {
  Pty pty;
  struct sigaction mine = {}, old = {}, now = {};
  mine.sa_handler = noteSignal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &mine, &old), 0);
  {
    TerminalEcho echo(pty.slave());
    HiddenInput scope(&echo);
    ASSERT_TRUE(scope.hidden());
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_NE(now.sa_handler, noteSignal);
  }
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, noteSignal);
  EXPECT_TRUE(echoes(pty.settings()));
  sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
}  // namespace tavo::config
