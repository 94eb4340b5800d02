/*
 * Checks the path helpers as pure string work and the file helpers against a real scratch
 * directory. Every file test makes its own TempDir, so the entry counts near the end see nothing
 * but what that test put there. Failures are compared by exact message text, by errno or by both,
 * so rewording an error in the helpers breaks these tests.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tavo::base {
namespace {

using testing::Slurp;
using testing::TempDir;

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/pi/jsons/", "/home/pi/jsons"},
      {"/home/pi/./jsons", "/home/pi/jsons"},
      {"/srv/in//json", "/srv/in/json"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../c", "c"},
      {"a/./b/.", "a/b"},
      {".", "."},
      {"./", "."},
      {"jsons", "jsons"},
      {"a/..", "."},
  };
  // A ".." that climbs past the root is dropped, while one that climbs past the start of a
  // relative path is kept: in "a/../.." the first cancels "a" and the second stays.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathParts, BaseParentExtension) {
  EXPECT_EQ(BaseName("/data/json/a.json"), "a.json");
  EXPECT_EQ(BaseName("a.json"), "a.json");
  EXPECT_EQ(BaseName("/data/"), "");
  EXPECT_EQ(ParentDir("/srv/in//json/x.json"), "/srv/in/json");
  EXPECT_EQ(ParentDir("/x.json"), "/");
  EXPECT_EQ(ParentDir("x.json"), ".");
  EXPECT_EQ(Extension("/a.b/README"), "");
  EXPECT_EQ(Extension("/data/archive.tar.json"), ".json");
  // A leading dot counts as the start of an extension here, unlike
  // std::filesystem::path::extension(), which gives an empty one for this name.
  EXPECT_EQ(Extension("/data/.env"), ".env");
}

TEST(EnsureDir, CreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  std::string dir = tmp.Join("a/b/c");
  ASSERT_TRUE(EnsureDir(dir).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(EnsureDir(dir).ok());
  EXPECT_TRUE(EnsureDir(dir + "/").ok());
}

TEST(EnsureDir, FileInTheWayIsReported) {
  TempDir tmp;
  std::string file = tmp.Write("f", "x");
  Status s = EnsureDir(file + "/sub");
  ASSERT_FALSE(s.ok());
  // The message names the file that blocks the way, not the longer path that was asked for.
  EXPECT_EQ(s.error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ErrnoOf(s.error()), ENOTDIR);
}

TEST(EnsureDir, NulInThePathMakesNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("a") + std::string(1, '\0') + "b";
  Status s = EnsureDir(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrnoOf(s.error()), EINVAL);
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("a")));  // not cut at the NUL
}

TEST(ReadFile, ContentAndErrors) {
  TempDir tmp;
  std::string big(300000, 'x');
  EXPECT_EQ(*ReadFile(tmp.Write("big", big)), big);
  auto missing = ReadFile(tmp.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("nope") + ": no such file or directory");
  // Opening a directory read-only succeeds on Linux, so the failure comes from the read and the
  // message starts with that step.
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read " + tmp.path() + ": is a directory");
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir tmp;
  std::string path = tmp.Write("cfg.json", "old");
  // Starting from 0644 shows that the final 0600 comes from the call and is not inherited from the
  // old file.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600).ok());
  EXPECT_EQ(Slurp(path), "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FailureKeepsOldFile) {
  TempDir tmp;
  std::string path = tmp.Write("cfg.json", "old");
  // A directory in place of the target: rename fails, the temporary goes.
  std::string dirTarget = tmp.Join("dir");
  std::filesystem::create_directory(dirTarget);
  std::filesystem::create_directory(dirTarget + "/keep");
  // Errors name the file asked for, not the temporary one.
  Status intoDir = WriteFileAtomic(dirTarget, "x", 0600);
  ASSERT_FALSE(intoDir.ok());
  EXPECT_EQ(intoDir.error().Message(), "rename " + dirTarget + ": is a directory");
  Status noDir = WriteFileAtomic(tmp.Join("missing-dir/cfg.json"), "x", 0600);
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().Message(),
            "open " + tmp.Join("missing-dir/cfg.json") + ": no such file or directory");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  // These are cfg.json and dir; the iterator does not descend, so dir/keep is not counted, and a
  // leftover temporary would be a third.
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(Slurp(path), "old");
}

}  // namespace
}  // namespace tavo::base
