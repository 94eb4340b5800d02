#include "daemon/hash_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "upload/mapping.h"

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

// 8 bytes, least significant first.
std::string le64(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// The digest of a file without holes: its one run of data (offset 0 and
// length), then the size.
std::string denseDigest(const std::string& content) {
  if (content.empty()) return sha256Hex(le64(0));
  return sha256Hex(le64(0) + le64(content.size()) + content + le64(content.size()));
}

// Bytes this process has read so far (every read and pread).
uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(HashFileTest, StreamsWholeContentAsLowercaseHex) {
  TempDir tmp;
  // Sizes around the read piece catch lost or repeated pieces.
  std::string big;
  for (size_t i = 0; big.size() < 3 * 64 * 1024 + 17; ++i) big += std::to_string(i * 7919) + ",";
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
      {"abc", denseDigest("abc")},
      {std::string(64 * 1024, 'x'), denseDigest(std::string(64 * 1024, 'x'))},
      {big, denseDigest(big)},
  };
  for (const auto& c : cases) {
    auto got = hashFile(tmp.Write("f", c.content));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(base::Sha256Hex(*got), c.want) << "size " << c.content.size();
  }
}

// Holes are not read: a 16 GiB file with a few runs of data costs the
// reading of those runs. Every change of data, of where it lies or of the
// size gives another digest, for sparse and dense files alike.
TEST(HashFileTest, HolesCostNoReadingAndEveryChangeShows) {
  TempDir tmp;
  constexpr uint64_t kSize = 16ull << 30;
  const std::string path = tmp.Join("sparse.json");
  auto put = [&](uint64_t at, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
  };
  auto resize = [&](uint64_t size) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  };
  auto digest = [&] {
    auto d = hashFile(path);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? base::Sha256Hex(*d) : std::string();
  };
  put(0, "{\"head\":1}");
  put(5ull << 30, std::string(1 << 20, 'm'));
  resize(kSize);
  put(kSize - 4096, std::string(4096, 't'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (static_cast<uint64_t>(st.st_blocks) * 512 > (64u << 20)) GTEST_SKIP() << "no holes here";
  const uint64_t before = bytesRead();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> seen{digest()};
  EXPECT_LT(bytesRead() - before, 8u << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(digest(), seen[0]);  // the same version, the same digest
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a byte of data changed", [&] { put(5ull << 30, "M"); }},
      {"data written into a hole", [&] { put(9ull << 30, std::string(4096, 'n')); }},
      {"grown by a hole", [&] { resize(kSize + 4096); }},
      {"the data at the end changed", [&] { put(kSize - 1, "T"); }},
      {"cut down to dense", [&] { resize(4096); }},
      {"a dense byte changed", [&] { put(100, "x"); }},
      {"dense, grown by a byte", [&] { put(4096, "y"); }},
  };
  for (const auto& step : steps) {
    step.change();
    const std::string d = digest();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), d), 0) << step.what;
    seen.push_back(d);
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

// A JSON record over the upload's limit is refused unread, so it is never
// read here either: its stamp tells its versions apart. Any other big file
// is hashed.
TEST_F(CacheFixture, BigRecordsAreJudgedByTheirStampUnread) {
  using namespace std::chrono_literals;
  const uint64_t size = upload::MaxJSONRecordSize + 1;
  const std::string json = tmp.Join("big.JSON");
  const std::string pdf = tmp.Join("big.pdf");
  for (const auto& p : {json, pdf}) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(size, 'j');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  const uint64_t before = bytesRead();
  EXPECT_TRUE(cache.Changed(json));
  std::this_thread::sleep_for(50ms);  // the clock moves past the last change
  // Seen once more at most (a stamp from the tick of the write is not
  // trusted), then never while nothing changes.
  cache.Changed(json);
  EXPECT_FALSE(cache.Changed(json));
  EXPECT_FALSE(cache.Changed(json));
  EXPECT_EQ(cache.HashedCount(), 0u);
  EXPECT_LT(bytesRead() - before, 64u << 10);
  // A change of its stamp alone (same size, same bytes) is seen.
  struct stat st {};
  ASSERT_EQ(::stat(json.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, json.c_str(), times, 0), 0);
  EXPECT_TRUE(cache.Changed(json));
  EXPECT_EQ(cache.HashedCount(), 0u);
  // Cut to a record the upload reads: hashed from now on.
  ASSERT_EQ(::truncate(json.c_str(), 100), 0);
  EXPECT_TRUE(cache.Changed(json));
  EXPECT_EQ(cache.HashedCount(), 1u);
  // A PDF of that size is read and hashed.
  EXPECT_TRUE(cache.Changed(pdf));
  EXPECT_EQ(cache.HashedCount(), 2u);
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
