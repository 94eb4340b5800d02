/*
 * Runs WatchedFile and CopyToNewFile against real directory entries: links, a FIFO, a socket,
 * growing files and sparse files. A test opens its source through WatchedFile::Open, then reads or
 * copies through that handle, and judges the outcome by content, mode, allocated blocks or the
 * number of entries left in the scratch directory. That last count is how a forgotten temporary
 * file would show up.
 */
#include "base/intake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "base/safe_dir.h"

#include "support/temp_dir.h"

namespace tavo::base {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;

// Binds a Unix socket at `path`; the entry stays after the descriptor closes.
void makeSocket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed addr and the byte held back provide it, so the path has
  // to fit in sun_path less one byte.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // A failed ASSERT returns from this helper only; the calling test goes on, marked as failed.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(WatchedFile, OnlyRegularFilesOpenAndNothingBlocks) {
  TempDir tmp;
  const std::string secret = tmp.Write("secret", "root only");
  ::chmod(secret.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool regular;
  } cases[] = {
      {"plain.json", [&](const std::string& p) { tmp.Write(p.substr(tmp.path().size() + 1), "{}"); },
       true},
      {"hardlink.json", [&](const std::string& p) { ::link(secret.c_str(), p.c_str()); }, true},
      {"link.json", [&](const std::string& p) { ::symlink(secret.c_str(), p.c_str()); }, false},
      {"zero.json", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); }, false},
      {"dangling.json", [](const std::string& p) { ::symlink("/nonexistent", p.c_str()); }, false},
      {"fifo.json", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, false},
      {"sock.json", [](const std::string& p) { makeSocket(p); }, false},
      {"dir.json", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name);
    c.make(path);
    // The FIFO has no writer, so a plain blocking open would hang the test here instead of failing
    // it. Open refuses it from the fstatat result, before any openat.
    auto f = WatchedFile::Open(path);
    if (c.regular) {
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_EQ(f->path(), path);
    } else {
      ASSERT_FALSE(f.ok());
      // The dangling link lands here too, not among the missing files, because the lookup does not
      // follow links and sees the link itself.
      EXPECT_TRUE(IsNotRegularFile(f.error()));
      EXPECT_EQ(f.error().Message(), path + ": not a regular file");
    }
  }
  auto missing = WatchedFile::Open(tmp.Join("missing.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(IsNotRegularFile(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + tmp.Join("missing.json") + ": no such file or directory");
}

TEST(WatchedFile, ReadAllRefusesMoreThanTheLimit) {
  TempDir tmp;
  const std::string path = tmp.Write("a.json", std::string(1024, 'x'));
  auto f = WatchedFile::Open(path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 1024u);
  auto whole = f->ReadAll(1024);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1024u);
  // One byte over the limit is refused from the size noted at open, before anything is read.
  auto over = f->ReadAll(1023);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), path + ": file is larger than 1023 bytes");
  // Growth after the open is caught while reading.
  tmp.Write("a.json", std::string(4096, 'y'));
  // The handle still holds the old size of 1024, so the first check passes. The first read then
  // returns 4096 bytes, and 0 + 4096 > 2048 ends it.
  auto grown = f->ReadAll(2048);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().Message(), path + ": file is larger than 2 KiB");
  EXPECT_EQ(SizeText(8u << 20), "8 MiB");
}

// Reading a record writes nothing to the storage, not even its access
// time (the daemon runs as root, which may ask for that).
TEST(WatchedFile, ReadingLeavesTheAccessTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "O_NOATIME needs the file's owner or root";
  TempDir tmp;
  const std::string path = tmp.Write("a.json", "{}");
  // An access time before the change time: any read would update it, even
  // under relatime.
  const struct timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto f = WatchedFile::Open(path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->ReadAll(64).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
}

TEST(CopyToNewFile, WholeCopyWithModeOrNothing) {
  TempDir tmp;
  // The explicit length 3 keeps the NUL and the "b" after it; without it the string would stop at
  // "a".
  const std::string src = tmp.Write("src.pdf", std::string("a\0b", 3) + std::string(200000, 'z'));
  auto f = WatchedFile::Open(src);
  ASSERT_TRUE(f.ok());
  // The mask is process-wide, so it is fixed for the copy and put back after it. 022 takes no bit
  // away from 0600, which makes the expected mode exact.
  const mode_t old = ::umask(022);
  // A link planted under the final name is replaced, its target untouched.
  const std::string target = tmp.Write("target", "keep");
  const std::string dst = tmp.Join("copy.pdf");
  ASSERT_EQ(::symlink(target.c_str(), dst.c_str()), 0);
  ASSERT_TRUE(CopyToNewFile(*f, dst, 0600).ok());
  ::umask(old);
  EXPECT_EQ(Slurp(dst), Slurp(src));
  EXPECT_EQ(Slurp(target), "keep");
  struct stat st {};
  // lstat, because stat would follow a link left in place and report its target as a regular file.
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ModeOf(dst), 0600u);
  // A failure leaves no file behind.
  auto failed = CopyToNewFile(*f, tmp.Join("no/such/dir/copy.pdf"), 0644);
  ASSERT_FALSE(failed.ok());
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 3);  // src.pdf, target, copy.pdf
}


// A sparse file: `size` bytes whose only data are `pieces` at their offsets.
std::string makeSparse(const TempDir& tmp, const std::string& name, uint64_t size,
                       const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const std::string path = tmp.Join(name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Growing an empty file this way allocates no data on file systems with sparse files; the pieces
  // written next are then the only data runs.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  for (const auto& [off, data] : pieces) {
    EXPECT_EQ(::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(off)),
              static_cast<ssize_t>(data.size()));
  }
  return path;
}

// Counts allocated 512-byte units, which is what tells a hole from written zeros; the file size is
// the same for both.
blkcnt_t blocksOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

TEST(CopyToNewFile, KeepsHolesWhateverTheSize) {
  TempDir tmp;
  const std::string block(4096, 'd');
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> pieces;
  } cases[] = {
      {"dense", 3 * 4096, {{0, block + block + block}}},
      {"hole in the middle", 64u << 20, {{0, block}, {(64u << 20) - 4096, block}}},
      {"hole at the start", 8u << 20, {{4u << 20, block}}},
      {"hole at the end", 8u << 20, {{0, block}}},
      {"only a hole", 1u << 20, {}},
      // A copy that wrote its zeros would fill any disk.
      {"one TiB", uint64_t{1} << 40, {{uint64_t{1} << 39, block}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are reused by each case: O_TRUNC drops the previous source's data, and the rename
    // at the end of the copy replaces the previous copy.
    const std::string src = makeSparse(tmp, "src", c.size, c.pieces);
    auto f = WatchedFile::Open(src);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    const std::string dst = tmp.Join("copy");
    auto st = CopyToNewFile(*f, dst, 0644);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // Data alone does not give the size: in "hole at the end" the last write stops at 4096, and
    // the closing ftruncate extends the copy to 8388608.
    EXPECT_EQ(std::filesystem::file_size(dst), c.size);
    EXPECT_EQ(blocksOf(dst), blocksOf(src));
    auto copy = WatchedFile::Open(dst);
    ASSERT_TRUE(copy.ok());
    for (const auto& [off, data] : c.pieces) {
      std::string got(data.size(), '\0');
      ASSERT_TRUE(copy->ReadAt(off, got.data(), got.size()).ok());
      // A short read would fail here as well, since the rest of got stays zero while the pieces
      // are made of 'd'.
      EXPECT_EQ(got, data);
    }
  }
}

TEST(CopyToNewFile, AStopRequestEndsTheCopyAndLeavesNothing) {
  TempDir tmp;
  const std::string src = tmp.Write("src.json", std::string(3 << 20, 'x'));
  auto f = WatchedFile::Open(src);
  ASSERT_TRUE(f.ok());
  std::stop_source stop;
  // Stopping before the call makes the result independent of timing. The source needs data for
  // this: copyExtents looks at the token only inside a data run, so an empty file would be copied
  // successfully.
  stop.request_stop();
  auto st = CopyToNewFile(*f, tmp.Join("copy.json"), 0644, stop.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelled(st.error()));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  // Only src.json is left. The temporary had already been created when the stop was seen, and its
  // destructor removed it.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace tavo::base
