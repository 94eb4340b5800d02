/*
 * Exercises CaStore against real files in a temporary directory and tells a reload from a cached
 * answer in two ways: whether Current() hands out the same roots pointer, and what the Loads()
 * counter says. Two table-driven tests load a good bundle, alter or spoil the file, and ask again.
 * The last test loads whatever bundle the system provides. Each table case builds its own
 * directory and store, so load counts start from zero.
 */
#include "upload/ca_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tavo::upload {
namespace {

using testing::TempDir;
using testing::TestHttpServer;

// Two different self-signed certificates, made once for all tests.
const std::string& certA() {
  // The server is a temporary that is gone after this statement; only the PEM text is kept.
  static const std::string pem = TestHttpServer(true).CertificatePem();
  return pem;
}
const std::string& certB() {
  static const std::string pem = TestHttpServer(true).CertificatePem();
  return pem;
}

timespec mtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

void setMtime(const std::string& path, timespec t) {
  timespec times[2] = {t, t};
  // A failed ASSERT returns from this helper only, so the calling test carries on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The bundle is read when first needed and again only when the file's
// identity changed; an in-place rewrite that keeps size and time is not
// noticed, which shows that the file is not read again per connection.
TEST(CaStore, LoadsTheBundleOnceAndAgainWhenTheFileChanges) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> change;
    bool reloaded;
  } cases[] = {
      {"untouched", [](const TempDir&, const std::string&) {}, false},
      {"rewritten with another certificate",
       [](const TempDir& dir, const std::string&) { dir.Write("roots.pem", certA() + certB()); },
       true},
      {"same bytes, a later modification time",
       [](const TempDir&, const std::string& path) {
         timespec t = mtimeOf(path);
         t.tv_sec += 5;
         setMtime(path, t);
       },
       true},
      {"replaced by a copy renamed over it, time kept",
       [](const TempDir& dir, const std::string& path) {
         timespec t = mtimeOf(path);
         std::string copy = dir.Write("copy.pem", certA());
         // The rename carries this time along, so size, time and bytes all match the old bundle
         // and only the inode differs.
         setMtime(copy, t);
         ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
       },
       true},
      {"garbage of the same size written in place, time kept",
       [](const TempDir& dir, const std::string& path) {
         // Taken before the write, which would move it. Putting it back still updates the inode's
         // change time, so this case also requires that the store ignores that one.
         timespec t = mtimeOf(path);
         dir.Write("roots.pem", std::string(certA().size(), 'x'));
         setMtime(path, t);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("roots.pem", certA());
    CaStore store({path, ""});
    EXPECT_EQ(store.Loads(), 0u);  // nothing is read before it is needed
    auto first = store.Current();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    auto again = store.Current();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(store.Loads(), 1u);

    c.change(dir, path);
    auto after = store.Current();
    ASSERT_TRUE(after.ok()) << after.error().Message();
    // Comparing addresses is sound because first still holds the old roots: new ones cannot be
    // allocated in the same place.
    EXPECT_EQ(after->get() != first->get(), c.reloaded);
    EXPECT_EQ(store.Loads(), c.reloaded ? 2u : 1u);
  }
}

TEST(CaStore, AnUnusableBundleIsAnErrorAndDropsTheRootsLoadedBefore) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string want;  // with <path> for the bundle's path
  } cases[] = {
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); },
       "stat <path>: no such file or directory"},
      {"not PEM",
       [](const std::string& p) {
         std::FILE* f = std::fopen(p.c_str(), "w");
         std::fputs("not a certificate\n", f);
         std::fclose(f);
       },
       "load <path>: cannot read certificates"},
      {"empty", [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); },
       "load <path>: cannot read certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("roots.pem", certA());
    CaStore store({path, ""});
    // Roots must be loaded before the file is spoiled, or there would be nothing for the store to
    // drop.
    ASSERT_TRUE(store.Current().ok());
    c.spoil(path);
    auto r = store.Current();
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    // The 6 is the length of the placeholder; in "stat <path>: ..." it is found at index 5. Every
    // want text must contain it, since replace throws when find returns npos.
    want.replace(want.find("<path>"), 6, path);
    EXPECT_EQ(r.error().Message(), want);
    // Repaired: loaded anew, not the old roots handed out again.
    dir.Write("roots.pem", certA());
    ASSERT_TRUE(store.Current().ok());
    // One load before the spoiling and one after the repair: the failed attempt in between is not
    // counted.
    EXPECT_EQ(store.Loads(), 2u);
  }
}

TEST(CaStore, TheSystemBundleLoads) {
  TrustSource system = SystemTrust();
  // Without a bundle path there is no file to load, so the test ends here as skipped, not failed.
  if (system.bundle.empty()) GTEST_SKIP() << "the HTTP library knows no default bundle";
  CaStore store(system);
  auto roots = store.Current();
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_EQ(store.Loads(), 1u);
}

}  // namespace
}  // namespace tavo::upload
