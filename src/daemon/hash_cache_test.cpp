#include "daemon/hash_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

using testing::TempDir;

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// A cache whose records are kept (with a fixed clock).
struct CacheFixture : ::testing::Test {
  testing::CapturedLog log{[] { return std::chrono::system_clock::time_point{}; }};
  HashCache cache{log.logger()};
  TempDir tmp;
};

TEST(HashFileTest, StreamsWholeContentAsLowercaseHex) {
  TempDir tmp;
  // Sizes around the read piece catch lost or repeated pieces.
  std::string big;
  for (size_t i = 0; big.size() < 3 * 64 * 1024 + 17; ++i) big += std::to_string(i * 7919) + ",";
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(64 * 1024, 'x'), sha256Hex(std::string(64 * 1024, 'x'))},
      {big, sha256Hex(big)},
  };
  for (const auto& c : cases) {
    auto got = hashFile(tmp.Write("f", c.content));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(base::Sha256Hex(*got), c.want) << "size " << c.content.size();
  }
}

TEST(HashFileTest, ErrorsNameOperationAndPath) {
  TempDir tmp;
  auto missing = hashFile(tmp.Join("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + tmp.Join("none.json") + ": no such file or directory");
  auto dir = hashFile(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), tmp.path() + ": not a regular file");
}

// A file whose stamp is the one recorded with its hash is not read again;
// any write moves its change time, so it is hashed (and seen) again, even
// with the same size and modification time.
TEST_F(CacheFixture, UnchangedStampsAreNotHashedAgain) {
  using namespace std::chrono_literals;
  const std::string p = tmp.Write("a.json", "one");
  EXPECT_TRUE(cache.Changed(p));
  std::this_thread::sleep_for(50ms);  // the clock moves past the last change
  // Hashed at most once more (a stamp from the tick of the write is not
  // trusted), then never while nothing changes.
  EXPECT_FALSE(cache.Changed(p));
  const uint64_t hashed = cache.HashedCount();
  EXPECT_LE(hashed, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.Changed(p));
  EXPECT_EQ(cache.HashedCount(), hashed);
  // Same size, modification time put back: the change time still moves.
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  tmp.Write("a.json", "two");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_TRUE(cache.Changed(p));
  EXPECT_EQ(cache.HashedCount(), hashed + 1);
}

// The table against a plain model: paths added, removed and re-added in
// random order keep their own entries.
TEST_F(CacheFixture, ManyPathsAddedAndRemovedKeepTheirEntries) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i)
    paths.push_back(tmp.Write("f" + std::to_string(i), std::to_string(i)));
  std::vector<bool> known(paths.size(), false);
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const size_t i = rng() % paths.size();
    if (rng() % 3 == 0) {
      cache.Remove(paths[i]);
      known[i] = false;
    } else {
      ASSERT_EQ(cache.Changed(paths[i]), !known[i]) << "step " << step << " path " << i;
      known[i] = true;
    }
  }
  EXPECT_EQ(cache.Size(), static_cast<size_t>(std::count(known.begin(), known.end(), true)));
}

// Each step writes (or removes) a file and asks Changed.
TEST_F(CacheFixture, ComparesWithTheHashRecordedJustBefore) {
  std::string a = tmp.Join("a.json"), b = tmp.Join("b.json");
  struct Step {
    const char* what;
    std::string path;
    const char* content;  // "-": leave the file as it is
    bool forget;          // call Remove(path) first
    bool want;
  } steps[] = {
      {"first sight", a, "A", false, true},
      {"unchanged", a, "-", false, false},
      {"rewritten identical", a, "A", false, false},
      {"new content", a, "B", false, true},
      {"back to old content", a, "A", false, true},
      {"same bytes, other path", b, "A", false, true},
      {"forgotten, recreated identical", a, "A", true, true},
      {"emptied", a, "", false, true},
      {"empty again", a, "", false, false},
  };
  for (const auto& s : steps) {
    if (s.forget) cache.Remove(s.path);
    if (std::string(s.content) != "-")
      tmp.Write(std::filesystem::path(s.path).filename(), s.content);
    EXPECT_EQ(cache.Changed(s.path), s.want) << s.what;
  }
  EXPECT_TRUE(log.Raw().empty()) << log.Raw().front();  // DEBUG records are never written
}

TEST_F(CacheFixture, UnreadablePathWarnsCountsAsChangedAndIsNotRemembered) {
  std::string p = tmp.Join("late.json");
  EXPECT_TRUE(cache.Changed(p));
  // An entry that is not a regular file is never read nor uploaded.
  EXPECT_FALSE(cache.Changed(tmp.path()));
  const auto lines = log.Raw();
  ASSERT_EQ(lines.size(), 2u);
  std::string time = base::FormatLogTime({});
  EXPECT_EQ(lines[0],
            "time=" + time +
                " level=WARN msg=\"HashCache: failed to hash file, assuming changed\" file=" + p +
                " error=\"open " + p + ": no such file or directory\"\n");
  EXPECT_EQ(lines[1], "time=" + time +
                          " level=WARN msg=\"Skipping file that is not a regular file\" file=" +
                          tmp.path() + "\n");

  // The failure left no entry: the first successful hash is news, the next is not.
  tmp.Write("late.json", "{}");
  EXPECT_TRUE(cache.Changed(p));
  EXPECT_FALSE(cache.Changed(p));
  cache.Remove(tmp.Join("never-seen"));  // harmless
  cache.Remove(p);
  EXPECT_TRUE(cache.Changed(p));
}

TEST_F(CacheFixture, ConcurrentCallsForSameContentReportChangeOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(tmp.Write("f" + std::to_string(i), std::string(200000, 'a' + i)));
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& p : paths) changed += cache.Changed(p) ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(changed.load(), 4);
}

// The daemon is shutting down: a file in the middle of its hashing is not
// uploaded, and says so, whatever its size.
TEST_F(CacheFixture, CancelledHashingReportsThePendingFileAndRecordsNothing) {
  const std::string path = tmp.Write("big.json", std::string(1 << 20, 'x'));
  async::CancelSource src;
  src.Cancel();
  EXPECT_FALSE(cache.Changed(path, src.token()));
  const auto lines = log.Raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"Pending file not uploaded\" file=" + path +
                          " reason=\"context canceled\" status=cancelled"),
            std::string::npos)
      << lines[0];
  // Nothing was recorded: the next look finds the file changed.
  EXPECT_TRUE(cache.Changed(path));
}

}  // namespace
}  // namespace tavo::daemon
