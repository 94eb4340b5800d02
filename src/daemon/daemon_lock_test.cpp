/*
 * Exercises the daemon lock against real files, with flock conflicts made both inside one process
 * and across a fork. A test takes the lock on a state directory under its temporary directory,
 * tries to take it again, and then checks the error's text, its LockHeldDetail and the bytes left
 * in the file. How long a DaemonLock object lives decides the outcome: while it lives a second
 * attempt fails, and its destructor empties the file before the descriptor closes. The last test
 * checks how LockForThisDaemon turns those results into log records and a return value.
 */
#include "daemon/daemon_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

using testing::CapturedLog;
using ::testing::ElementsAre;
using testing::TempDir;

// Reads through a descriptor of its own; flock is advisory, so this works while the lock is held.
// A file that cannot be opened also yields "".
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// flock belongs to the open file, not the process: a second open in this
// process is refused just as another process's would be.
TEST(DaemonLock, SecondTakerIsRefusedWithTheHoldersPidUntilItLetsGo) {
  TempDir tmp;
  const std::string state = tmp.Join("state");
  const std::string file = state + "/" + kDaemonLockName;
  const std::string own = std::to_string(::getpid());
  {
    // The inner scope ends the life of `first`, so its destructor runs before the checks that
    // follow the block.
    auto first = TakeDaemonLock(state);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(contentOf(file), own + "\n");
    auto second = TakeDaemonLock(state);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), "held by pid " + own);
    const auto* held = second.error().As<LockHeldDetail>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->holder, ::getpid());
    EXPECT_EQ(contentOf(file), own + "\n");  // the refused one changed nothing
  }
  EXPECT_EQ(contentOf(file), "");  // let go: no pid names a daemon
  auto again = TakeDaemonLock(state);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(contentOf(file), own + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonLock, HolderThatWroteNoPidYetIsAnotherProcess) {
  TempDir tmp;
  const std::string state = tmp.Join("state");
  auto first = TakeDaemonLock(state);
  ASSERT_TRUE(first.ok());
  // Truncating keeps the same inode, so the lock of `first` still applies and only the pid is
  // lost. Parsing stops at the "n", which leaves the holder unknown.
  std::ofstream(state + "/" + kDaemonLockName, std::ios::trunc) << "not a pid";
  auto second = TakeDaemonLock(state);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "held by another process");
  EXPECT_EQ(second.error().As<LockHeldDetail>()->holder, std::nullopt);
}

// A daemon killed outright leaves its pid in the file, never a lock.
TEST(DaemonLock, LockOfAProcessThatDiedNeverBlocksAStart) {
  TempDir tmp;
  const std::string state = tmp.Join("state");
  // The pipe makes the parent wait until the child has tried to take the lock; without it the
  // parent could get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = TakeDaemonLock(state);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto whileAlive = TakeDaemonLock(state);
  ASSERT_FALSE(whileAlive.ok());
  EXPECT_EQ(whileAlive.error().As<LockHeldDetail>()->holder, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructor, so the pid stays. Waiting for the child first ensures that its
  // descriptors, and the lock with them, are gone.
  EXPECT_EQ(contentOf(state + "/" + kDaemonLockName), std::to_string(child) + "\n");
  auto after = TakeDaemonLock(state);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  // The file is cut to zero before the new pid is written: 987 written over "12345\n" would
  // otherwise leave "987\n5\n".
  EXPECT_EQ(contentOf(state + "/" + kDaemonLockName), std::to_string(::getpid()) + "\n");
}

TEST(DaemonLock, OnlyARegularFileOpenedWithoutFollowingALinkIsALock) {
  TempDir tmp;
  const std::string state = tmp.Join("state");
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  ASSERT_EQ(::mkfifo((state + "/fifo").c_str(), 0600), 0);
  std::ofstream(tmp.Join("elsewhere")) << "";
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), (state + "/link").c_str()), 0);
  // Opens at once thanks to O_NONBLOCK; the file type check then refuses it before any flock.
  auto fifo = TakeDaemonLock(state, "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(), state + "/fifo: not a regular file");
  auto link = TakeDaemonLock(state, "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().Message(), "open " + state + "/link: too many levels of symbolic links");
  // No pid was written through the link.
  EXPECT_EQ(contentOf(tmp.Join("elsewhere")), "");
}

TEST(LockForThisDaemon, HeldLockEndsTheStartAndAnUnusableOneIsOnlyWarnedAbout) {
  TempDir tmp;
  const std::string state = tmp.Join("state");
  CapturedLog log;
  auto first = LockForThisDaemon(state, log.logger());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(LockForThisDaemon(state, log.logger()));
  EXPECT_THAT(log.Lines(),
              ElementsAre("level=ERROR msg=\"Another tavo-connect daemon is running\" pid=" +
                          std::to_string(::getpid()) + " lock=" + state + "/daemon.lock"));

  log.Clear();
  const std::string file = tmp.Write("file", "x");
  // A regular file stands where a parent directory is needed, so the state directory cannot be
  // made, not even by root.
  auto unusable = LockForThisDaemon(file + "/state", log.logger());
  // The optional has a value, so the daemon may go on, but the lock inside it holds nothing; a
  // null optional would mean that it must end.
  ASSERT_TRUE(unusable);
  EXPECT_FALSE(unusable->held());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              ::testing::StartsWith("level=WARN msg=\"Daemon lock unavailable, a second daemon "
                                    "would not be noticed\" error="));
}

}  // namespace
}  // namespace tavo::daemon
