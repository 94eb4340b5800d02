#include "daemon/dir_lister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

// The real lister: names and status-change times from the file system.
TEST(SystemDirListerTest, ListsNamesAndStatusChangeTimes) {
  testing::TempDir tmp;
  FileTime before = FileClockNow();
  tmp.Write("a.json", "{}");
  ASSERT_EQ(symlink("/nonexistent", tmp.Join("link.json").c_str()), 0);
  auto listing = SystemDirLister().Open(tmp.path());
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  std::vector<std::string> names;
  for (std::string name;;) {
    auto more = (*listing)->Next(name);
    ASSERT_TRUE(more.ok()) << more.error().Message();
    if (!*more) break;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "link.json"}));
  for (const auto& name : names) {
    auto changed = (*listing)->ChangeTime(name);  // the link itself, not followed
    ASSERT_TRUE(changed.ok()) << changed.error().Message();
    EXPECT_GE(*changed, before) << name;
    EXPECT_LE(*changed, std::chrono::system_clock::now()) << name;
  }
  auto gone = (*listing)->ChangeTime("gone.json");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(),
            "stat " + tmp.Join("gone.json") + ": no such file or directory");
  auto missing = SystemDirLister().Open(tmp.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("nope") + ": no such file or directory");
}

// The listing is of the directory the safe walk reaches: a user's link in
// place of a parent shows nothing of where it points.
TEST(SystemDirListerTest, NeverListsThroughAUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
  testing::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Join("secret").c_str(), 0700), 0);
  tmp.Write("secret/root-only-name.json", "");
  ASSERT_EQ(symlink(tmp.Join("secret").c_str(), tmp.Join("in").c_str()), 0);
  ASSERT_EQ(lchown(tmp.Join("in").c_str(), 65534, 65534), 0);
  auto listing = SystemDirLister().Open(tmp.Join("in"));
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().Message(),
            tmp.Join("in") + ": symbolic link owned by uid 65534 refused");
}

}  // namespace
}  // namespace tavo::daemon
