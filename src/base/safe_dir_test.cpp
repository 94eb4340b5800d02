#include "base/safe_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include "base/intake.h"
#include "support/temp_dir.h"

namespace tavo::base {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

// A symbolic link at `path` to `target`, owned by `owner`.
void link(const std::string& target, const std::string& path, uid_t owner = 0) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// Whether `fd` is the directory at `path` (same inode).
bool sameDir(const UniqueFd& fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd.get(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

class SafeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links owned by another user can only be made by root; CI runs the
    // tests as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
    fs::create_directories(tmp_.Join("real/sub"));
    tmp_.Write("file", "x");
  }
  std::string at(const std::string& name) const { return tmp_.Join(name); }
  TempDir tmp_;
};

TEST_F(SafeDirTest, FollowsOnlyLinksOfRootAndRefusesOthers) {
  link(at("real"), at("rootlink"));
  link("real", at("rel"));
  link("real/sub/..", at("up"));
  link(at("real"), at("evil"), kNobody);
  link(at("evil"), at("tochain"));  // root's link to another user's link
  link(at("loop2"), at("loop1"));
  link(at("loop1"), at("loop2"));
  struct Case {
    std::string path;
    std::string reaches;  // empty: an error
    std::string error;
  } cases[] = {
      {at("real/sub"), at("real/sub"), ""},
      {at("real//./sub/"), at("real/sub"), ""},
      {at("rootlink/sub"), at("real/sub"), ""},
      {at("rel/sub"), at("real/sub"), ""},
      {at("up/sub"), at("real/sub"), ""},
      {at("real/sub/../sub"), at("real/sub"), ""},
      {at("evil"), "", at("evil") + ": symbolic link owned by uid 65534 refused"},
      {at("evil/sub"), "", at("evil") + ": symbolic link owned by uid 65534 refused"},
      {at("tochain/sub"), "", at("evil") + ": symbolic link owned by uid 65534 refused"},
      {at("loop1"), "", "open " + at("loop1") + ": too many levels of symbolic links"},
      {at("none/sub"), "", "open " + at("none") + ": no such file or directory"},
      {at("file/sub"), "", "open " + at("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenDirNoForeignLinks(c.path);
    if (c.reaches.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Message(), c.error);
      EXPECT_EQ(IsForeignLink(fd.error()), c.error.find("refused") != std::string::npos);
    } else {
      ASSERT_TRUE(fd.ok()) << fd.error().Message();
      EXPECT_TRUE(sameDir(*fd, c.reaches));
    }
  }
}

// The modes every directory on the way has: those the path names and those
// a followed link leads through ("/" included), from what the walk opened.
TEST_F(SafeDirTest, TellsTheModesThatEveryDirectoryOnTheWayHas) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  fs::create_directories(at("open/in"));
  fs::create_directories(at("private/deep"));
  ASSERT_EQ(::chmod(at("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("open/in").c_str(), 0751), 0);
  ASSERT_EQ(::chmod(at("private").c_str(), 0710), 0);
  ASSERT_EQ(::chmod(at("private/deep").c_str(), 0755), 0);
  link(at("private/deep"), at("open/in/via"));
  struct Case {
    std::string path;
    unsigned searchBits;  // the x bits of the AND
  } cases[] = {
      {at("open/in"), 0111},
      {at("private/deep"), 0110},
      {at("open/in/via"), 0110},  // through the link into the private tree
      {at("open/in/via/.."), 0110},
  };
  for (const auto& c : cases) {
    unsigned modes = 0;
    auto fd = OpenDirNoForeignLinks(c.path, MissingDirs::Fail, &modes);
    ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error().Message();
    EXPECT_EQ(modes & 0111, c.searchBits) << c.path;
  }
}

TEST_F(SafeDirTest, CreatesMissingDirectoriesButNeverBehindARefusedLink) {
  link(at("real"), at("evil"), kNobody);
  auto made = OpenDirNoForeignLinks(at("new/a/b"), MissingDirs::Create);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(sameDir(*made, at("new/a/b")));
  EXPECT_EQ(fs::status(at("new/a")).permissions() & fs::perms::others_write, fs::perms::none);

  auto refused = OpenDirNoForeignLinks(at("evil/q"), MissingDirs::Create);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsForeignLink(refused.error()));
  EXPECT_FALSE(fs::exists(at("real/q")));
  // A file where a directory should be is not replaced.
  auto file = OpenDirNoForeignLinks(at("file/q"), MissingDirs::Create);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "open " + at("file") + ": not a directory");
}

TEST_F(SafeDirTest, WatchedFilesAndCopiesNeverPassARefusedLink) {
  const std::string record = tmp_.Write("real/sub/r.json", "{\"a\":1}");
  link(at("real"), at("evil"), kNobody);
  link(at("real"), at("rootlink"));
  auto viaRoot = WatchedFile::Open(at("rootlink/sub/r.json"));
  ASSERT_TRUE(viaRoot.ok()) << viaRoot.error().Message();
  auto viaEvil = WatchedFile::Open(at("evil/sub/r.json"));
  ASSERT_FALSE(viaEvil.ok());
  EXPECT_TRUE(IsForeignLink(viaEvil.error()));

  auto copied = CopyToNewFile(*viaRoot, at("rootlink/copy.json"), 0644);
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(Slurp(at("real/copy.json")), "{\"a\":1}");
  auto refused = CopyToNewFile(*viaRoot, at("evil/evil.json"), 0644);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsForeignLink(refused.error()));
  EXPECT_FALSE(fs::exists(at("real/evil.json")));
}

}  // namespace
}  // namespace tavo::base
