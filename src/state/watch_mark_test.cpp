#include "state/watch_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "state/state_file.h"
#include "support/temp_dir.h"

namespace tavo::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const MarkTime kMark = MarkTime(std::chrono::seconds(1'700'000'000) + 123456789ns);

TEST(WatchMark, WrittenMarkReadsBackExactlyInAPrivateDirectory) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("state/tavo-connect");  // its parent is missing too
  WatchMark mark(dir, "watch.mark");
  auto none = mark.Read();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  for (MarkTime t : {kMark, kMark + 1h, MarkTime(std::chrono::seconds(5))}) {
    ASSERT_TRUE(mark.Write(t).ok());
    WatchMark again(dir, "watch.mark");
    auto got = again.Read();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->value(), t);
  }
  EXPECT_EQ(testing::ModeOf(dir + "/watch.mark"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/watch.mark.tmp"));
  EXPECT_EQ(testing::Slurp(dir + "/watch.mark"),
            "tavo-connect watch mark 1\n" + FramedLine("5.000000000"));
}

// The mark keeps the boot it was written in; a line without one (an older
// run's) reads as an unknown boot. A first start leaves its trace, so that
// a lost mark is told from a first start.
TEST(WatchMark, KeepsItsBootAndTellsWhetherTheDirectoryWasThere) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("state");
  WatchMark first(dir, "watch.mark", "boot-a");
  ASSERT_TRUE(first.Read().ok());
  EXPECT_FALSE(first.RanBefore());
  EXPECT_TRUE(fs::exists(dir + "/watch.mark.started"));
  EXPECT_EQ(first.MarkBoot(), "");
  ASSERT_TRUE(first.Write(kMark).ok());
  WatchMark second(dir, "watch.mark", "boot-b");
  auto got = second.Read();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value(), kMark);
  EXPECT_TRUE(second.RanBefore());
  EXPECT_EQ(second.MarkBoot(), "boot-a");
  EXPECT_FALSE(second.MarkAtStop());
  ASSERT_TRUE(second.Write(kMark, /*atStop=*/true).ok());
  WatchMark third(dir, "watch.mark", "boot-c");
  ASSERT_TRUE(third.Read().ok());
  EXPECT_EQ(third.MarkBoot(), "boot-b");
  EXPECT_TRUE(third.MarkAtStop());
  put(dir + "/watch.mark", WatchMarkText(kMark));
  WatchMark older(dir, "watch.mark", "boot-b");
  EXPECT_EQ(older.Read()->value(), kMark);
  EXPECT_EQ(older.MarkBoot(), "");
  // The mark lost: the trace of the first start says a daemon ran here.
  fs::remove(dir + "/watch.mark");
  WatchMark lost(dir, "watch.mark");
  ASSERT_TRUE(lost.Read().ok());
  EXPECT_TRUE(lost.RanBefore());
}

// A file that is there but cannot be trusted says so by its detail: the
// daemon ran before, but when it last watched is unknown.
TEST(WatchMark, DamagedOrForeignFilesAreUnreadable) {
  const std::string good = WatchMarkText(kMark);
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    const char* error;
  };
  std::string flipped = good;
  flipped[flipped.size() - 3] ^= 1;  // a digit of the mark: the checksum fails
  const std::vector<Case> cases = {
      {"empty", [](const std::string& f) { put(f, ""); }, "not a watch mark"},
      {"other header", [](const std::string& f) { put(f, "x\n"); }, "not a watch mark"},
      {"torn", [&](const std::string& f) { put(f, good.substr(0, good.size() - 4)); },
       "damaged watch mark"},
      {"flipped", [&](const std::string& f) { put(f, flipped); }, "damaged watch mark"},
      {"not a number",
       [](const std::string& f) {
         put(f, std::string(WatchMarkHeader) + FramedLine("soon.000000000"));
       },
       "damaged watch mark"},
      {"a link", [&](const std::string& f) { fs::create_symlink("/etc/passwd", f); },
       "not a regular file"},
      {"a directory", [](const std::string& f) { fs::create_directory(f); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    fs::create_directory(tmp.Join("s"));
    c.make(tmp.Join("s/watch.mark"));
    WatchMark mark(tmp.Join("s"), "watch.mark");
    auto got = mark.Read();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is<MarkUnreadable>()) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    // A new mark replaces what was there: what is not a file of ours (a
    // directory, a link) was set aside by the read, so that writes work.
    ASSERT_TRUE(mark.Write(kMark).ok());
    EXPECT_EQ(mark.Read()->value(), kMark);
  }
}

// A directory that cannot be used is no damaged mark: the caller can tell.
TEST(WatchMark, UnusableDirectoryIsAnErrorWithoutTheUnreadableDetail) {
  testing::TempDir tmp;
  tmp.Write("state", "a file where the directory goes");
  WatchMark mark(tmp.Join("state"), "watch.mark");
  auto got = mark.Read();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is<MarkUnreadable>());
  EXPECT_EQ(got.error().Message(), "open " + tmp.Join("state") + ": not a directory");
  EXPECT_FALSE(mark.Write(kMark).ok());
}

const std::string kBoot = "2f0b6c2e-0000-4000-8000-000000000001";
const std::string kOtherBoot = "2f0b6c2e-0000-4000-8000-000000000002";

// Writes `text` as the mark's file in the directory `dir` (made private).
void putMark(const std::string& dir, const std::string& text) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  put(dir + "/watch.mark", text);
}

// The runtime copy of this boot counts over the state directory's mark,
// whatever that is (it was written after the disk last took one); a copy of
// another boot, one that cannot be trusted, or any copy when this boot is
// unknown, is ignored.
TEST(WatchMark, TheRuntimeCopyOfThisBootCountsOverTheDisksMark) {
  using Put = std::function<void(const std::string& dir)>;
  const Put none = [](const std::string&) {};
  const Put diskMark = [](const std::string& d) { putMark(d, WatchMarkText(kMark, kBoot)); };
  auto copy = [](MarkTime t, const std::string& boot) {
    return [t, boot](const std::string& d) { putMark(d, WatchMarkText(t, boot)); };
  };
  struct Case {
    const char* name;
    Put disk, runtime;
    std::optional<MarkTime> want;  // none: Read fails
    bool kept = false;
    std::string reader = kBoot;
  };
  const std::vector<Case> cases = {
      {"no copy", diskMark, none, kMark},
      {"a later copy of this boot", diskMark, copy(kMark + 1h, kBoot), kMark + 1h, true},
      {"an earlier copy (the clock set back since)", diskMark, copy(kMark - 1h, kBoot), kMark - 1h,
       true},
      {"a copy of another boot", diskMark, copy(kMark + 1h, kOtherBoot), kMark},
      {"a copy without a boot", diskMark, copy(kMark + 1h, ""), kMark},
      {"a damaged copy", diskMark, [](const std::string& d) { putMark(d, "x\n"); }, kMark},
      {"a copy while this boot is unknown", diskMark, copy(kMark + 1h, ""), kMark, false, ""},
      {"a copy and no mark on the disk", [](const std::string& d) { fs::create_directories(d); },
       copy(kMark + 1h, kBoot), kMark + 1h, true},
      {"a copy and a damaged mark on the disk", [](const std::string& d) { putMark(d, "x\n"); },
       copy(kMark + 1h, kBoot), kMark + 1h, true},
      {"a copy and a state directory that cannot be used",
       [](const std::string& d) { put(d, "a file"); }, copy(kMark + 1h, kBoot), kMark + 1h, true},
      {"no copy and a state directory that cannot be used",
       [](const std::string& d) { put(d, "a file"); }, none, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    c.disk(tmp.Join("state"));
    c.runtime(tmp.Join("run"));
    WatchMark mark(tmp.Join("state"), "watch.mark", c.reader, tmp.Join("run"));
    auto got = mark.Read();
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(got.error().Is<MarkUnreadable>());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(got->value(), *c.want);
    EXPECT_EQ(mark.MarkKeptForBoot(), c.kept);
    EXPECT_TRUE(mark.RanBefore());
    if (c.kept) {
      EXPECT_EQ(mark.MarkBoot(), kBoot);
    }
  }
}

// A mark the disk refuses goes to the runtime directory (made private only
// then), and the error says so; the next write the disk takes removes the
// copy. When both refuse, or no boot id is known, the error is the disk's
// alone.
TEST(WatchMark, AMarkTheDiskRefusesIsKeptForTheBootUntilTheDiskTakesOneAgain) {
  testing::TempDir tmp;
  const std::string disk = tmp.Join("state"), run = tmp.Join("run");
  const std::string inTheWay = disk + "/watch.mark.tmp/in-the-way";
  WatchMark mark(disk, "watch.mark", kBoot, run);
  ASSERT_TRUE(mark.Read().ok());
  ASSERT_TRUE(mark.Write(kMark).ok());
  EXPECT_FALSE(fs::exists(run)) << "not needed: not made";

  fs::create_directories(inTheWay);  // every write of the disk fails
  base::Status st = mark.Write(kMark + 1s, /*atStop=*/true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "open " + disk + "/watch.mark: file exists");
  const auto* kept = st.error().As<MarkKept>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->path, run + "/watch.mark");
  EXPECT_EQ(mark.runtimePath(), kept->path);
  EXPECT_EQ(testing::ModeOf(run), 0700u);
  EXPECT_EQ(testing::Slurp(kept->path), WatchMarkText(kMark + 1s, kBoot, true));
  EXPECT_EQ(testing::Slurp(disk + "/watch.mark"), WatchMarkText(kMark, kBoot));
  WatchMark next(disk, "watch.mark", kBoot, run);
  EXPECT_EQ(next.Read()->value(), kMark + 1s);
  EXPECT_TRUE(next.MarkKeptForBoot());
  EXPECT_TRUE(next.MarkAtStop());

  fs::remove_all(disk + "/watch.mark.tmp");  // the disk takes writes again
  ASSERT_TRUE(next.Write(kMark + 2s).ok());
  EXPECT_FALSE(fs::exists(kept->path));
  WatchMark after(disk, "watch.mark", kBoot, run);
  EXPECT_EQ(after.Read()->value(), kMark + 2s);
  EXPECT_FALSE(after.MarkKeptForBoot());

  fs::create_directories(inTheWay);
  fs::remove_all(run);
  put(run, "a file where the runtime directory goes");
  WatchMark both(disk, "watch.mark", kBoot, run);
  st = both.Write(kMark + 3s);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is<MarkKept>());
  EXPECT_EQ(st.error().Message(), "open " + disk + "/watch.mark: file exists");
  WatchMark unknownBoot(disk, "watch.mark", "", tmp.Join("run2"));
  st = unknownBoot.Write(kMark + 3s);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is<MarkKept>());
  EXPECT_EQ(unknownBoot.runtimePath(), "");
  EXPECT_FALSE(fs::exists(tmp.Join("run2")));
}

}  // namespace
}  // namespace tavo::state
