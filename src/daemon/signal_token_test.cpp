#include "daemon/signal_token.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavo::daemon {
namespace {

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

void (*currentAction(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalTokenTest, SignalWakesTheLoopAndReleaseRestoresDefaults) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    signal(SIGINT, SIG_IGN);  // as under a shell that started us in the background
    auto tok = SignalToken::Install();
    ASSERT_TRUE(tok.ok()) << tok.error().Message();
    auto& t = **tok;
    async::CancelToken held = t.token();
    EXPECT_FALSE(readable(t.Fd(), 0));

    kill(getpid(), sig);  // caught: the test process goes on
    EXPECT_TRUE(readable(t.Fd(), 5000));
    EXPECT_FALSE(held.cancelled());  // fires only when the loop says so
    t.Fire();
    EXPECT_TRUE(held.cancelled());
    EXPECT_EQ(held.Err().Message(), "context canceled");

    t.Release();
    t.Release();
    EXPECT_EQ(currentAction(SIGINT), SIG_DFL);
    EXPECT_EQ(currentAction(SIGTERM), SIG_DFL);
  }
}

// SIGHUP asks for a reload: taken once, it leaves the descriptor quiet and
// the token uncancelled; a stop caught with it wins and stays readable.
TEST(SignalTokenTest, HangupIsTakenAsReloadAndStopWins) {
  auto tok = SignalToken::Install();
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  auto& t = **tok;
  EXPECT_EQ(t.Take(), SignalToken::Caught::None);

  kill(getpid(), SIGHUP);
  ASSERT_TRUE(readable(t.Fd(), 5000));
  EXPECT_EQ(t.Take(), SignalToken::Caught::Reload);
  EXPECT_FALSE(readable(t.Fd(), 0));
  EXPECT_EQ(t.Take(), SignalToken::Caught::None);
  EXPECT_FALSE(t.cancelled());

  kill(getpid(), SIGHUP);
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(readable(t.Fd(), 5000));
  EXPECT_EQ(t.Take(), SignalToken::Caught::Stop);
  EXPECT_TRUE(readable(t.Fd(), 0));
  t.Release();
  EXPECT_EQ(currentAction(SIGHUP), SIG_IGN);  // a reload during the shutdown is moot
  signal(SIGHUP, SIG_DFL);
}

TEST(SignalTokenTest, ReleaseCancelsAndAFurtherSignalEndsTheProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto tok = SignalToken::Install();
    if (!tok.ok()) _exit(2);
    kill(getpid(), SIGTERM);
    if (!readable((*tok)->Fd(), 5000)) _exit(3);
    (*tok)->Release();
    if (!(*tok)->cancelled()) _exit(4);
    kill(getpid(), SIGTERM);
    _exit(0);  // not reached: SIGTERM's default action ends the child
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace tavo::daemon
