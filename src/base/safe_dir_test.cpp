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

// The rule alone, for root and for a process running as uid 1000: the
// link's owner, then who can write the directory holding it, then sticky.
TEST(JudgeLinkTest, OwnerDirectoryWritabilityAndSticky) {
  constexpr uint32_t kUser = 1000;
  constexpr uint32_t kOther = 2000;
  using V = LinkVerdict;
  struct Case {
    uint32_t self, linkOwner, dirOwner, dirMode;
    LinkVerdict want;
  } cases[] = {
      // root's link in root's directories
      {0, 0, 0, 0755, V::Follow},
      {0, 0, 0, 0700, V::Follow},
      {0, 0, 0, 0775, V::WritableDir},  // the group may rename it there
      {0, 0, 0, 0757, V::WritableDir},
      {0, 0, 0, 0777, V::WritableDir},
      {0, 0, 0, 01777, V::Follow},  // /tmp: only root can move root's entries
      {0, 0, 0, 01775, V::Follow},
      {0, 0, 0, 01755, V::Follow},
      // root's link in a directory another user owns (who can chmod it)
      {0, 0, kOther, 0755, V::WritableDir},
      {0, 0, kOther, 0555, V::WritableDir},
      {0, 0, kOther, 01777, V::WritableDir},  // sticky, but the link is not the owner's
      // another user's link: refused wherever it stands
      {0, kOther, 0, 0755, V::ForeignOwner},
      {0, kOther, kOther, 0700, V::ForeignOwner},
      {0, kOther, kOther, 01777, V::ForeignOwner},
      // the process's own user
      {kUser, kUser, kUser, 0755, V::Follow},
      {kUser, kUser, 0, 0755, V::Follow},
      {kUser, 0, kUser, 0700, V::Follow},
      {kUser, kUser, kUser, 0775, V::WritableDir},
      {kUser, kUser, kUser, 01777, V::Follow},
      {kUser, 0, kUser, 01777, V::WritableDir},  // root's link in the user's sticky dir
      {kUser, kUser, 0, 01777, V::WritableDir},  // the user's link in root's /tmp
      {kUser, kOther, kUser, 0700, V::ForeignOwner},
      {kUser, kUser, kOther, 0755, V::WritableDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "self " << c.self << " link " << c.linkOwner << " dir "
                                      << c.dirOwner << " mode " << std::oct << c.dirMode);
    EXPECT_EQ(JudgeLink(c.linkOwner, c.dirOwner, c.dirMode | S_IFDIR, c.self), c.want);
  }
}

// The rule on real directories: root's link to a root-only directory, in
// directories of each kind.
TEST_F(SafeDirTest, RootsLinkIsFollowedOnlyWhereNoOtherUserCouldHavePutIt) {
  fs::create_directories(at("secret/in"));
  ::chmod(at("secret").c_str(), 0700);
  struct Case {
    const char* holder;
    unsigned mode;
    uid_t owner;
    bool followed;
  } cases[] = {
      {"rootonly", 0755, 0, true},     {"sticky", 01777, 0, true},
      {"open", 0777, 0, false},        {"group", 0775, 0, false},
      {"users", 0755, kNobody, false}, {"userssticky", 01777, kNobody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const std::string holder = at(c.holder);
    fs::create_directory(holder);
    ASSERT_EQ(::chmod(holder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(holder.c_str(), c.owner, c.owner), 0);
    link(at("secret"), holder + "/pub");
    for (MissingDirs missing : {MissingDirs::Fail, MissingDirs::Create}) {
      auto fd = OpenDirNoForeignLinks(holder + "/pub/in", missing);
      if (c.followed) {
        ASSERT_TRUE(fd.ok()) << fd.error().Message();
        EXPECT_TRUE(sameDir(*fd, at("secret/in")));
      } else {
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.error().Message(),
                  holder + "/pub: symbolic link in a directory writable by others refused");
        EXPECT_TRUE(IsForeignLink(fd.error()));
      }
    }
  }
}

// A user who may write pub/ renames root's link (made for another place)
// to the name the walk takes: it is not followed.
TEST_F(SafeDirTest, RootsLinkRenamedByAUserIsNotFollowed) {
  fs::create_directories(at("secret"));
  fs::create_directories(at("pub"));
  ::chown(at("pub").c_str(), kNobody, kNobody);
  link(at("secret"), at("pub/archive"));
  fs::rename(at("pub/archive"), at("pub/failed"));
  auto made = MakeDirNoForeignLinks(at("pub/failed/q"));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            at("pub/failed") + ": symbolic link in a directory writable by others refused");
  EXPECT_FALSE(fs::exists(at("secret/q")));
}

// Making directories: what is missing is made in the directory reached, the
// errors read as a creation's, and nothing is made behind a refused link.
TEST_F(SafeDirTest, MakeDirCreatesThroughTheWalk) {
  link(at("real"), at("rootlink"));
  link(at("real"), at("evil"), kNobody);
  struct Case {
    std::string path;
    std::string reaches;  // empty: an error
    std::string error;
  } cases[] = {
      {at("new/a/b"), at("new/a/b"), ""},
      {at("new/a/b/"), at("new/a/b"), ""},
      {at("rootlink/made/x"), at("real/made/x"), ""},
      {at("evil/q/r"), "", at("evil") + ": symbolic link owned by uid 65534 refused"},
      {at("file/q"), "", "mkdir " + at("file") + ": not a directory"},
      {at("file"), "", "mkdir " + at("file") + ": not a directory"},
      {at("j") + std::string("\0x", 2), "",
       "mkdir " + at("j") + std::string("\0x", 2) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = MakeDirNoForeignLinks(c.path);
    if (c.reaches.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Message(), c.error);
    } else {
      ASSERT_TRUE(fd.ok()) << fd.error().Message();
      EXPECT_TRUE(sameDir(*fd, c.reaches));
      EXPECT_EQ(fs::status(c.reaches).permissions() & fs::perms::others_write, fs::perms::none);
    }
  }
  EXPECT_FALSE(fs::exists(at("real/q")));
  EXPECT_FALSE(fs::exists(at("j")));
  // Without the rights to make it: the creation's own error.
  fs::create_directories(at("ro"));
  ::chmod(at("ro").c_str(), 0555);
  ::chmod(tmp_.path().c_str(), 0711);
  if (::seteuid(kNobody) == 0) {
    auto denied = MakeDirNoForeignLinks(at("ro/x"));
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().Message(), "mkdir " + at("ro/x") + ": permission denied");
  }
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
