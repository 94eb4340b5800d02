// The rescan after lost events, over a scripted directory lister and
// debouncers whose delay outlasts the test: what a rescan handed over is
// exactly what Stop reports as pending.
#include "daemon/rescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.h"
#include "async/timer_queue.h"
#include "base/fs.h"
#include "daemon/watch_progress.h"
#include "support/captured_log.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;

const FileTime kSince = FileTime(std::chrono::seconds(1'700'000'000));

struct FakeEntry {
  std::string name;
  FileTime changed;
  bool gone = false;  // removed between the listing and the stat
};

struct FakeDir {
  std::vector<FakeEntry> entries;
  std::optional<std::string> openError;
  std::optional<size_t> readErrorAt;  // Next fails after this many entries
};

// Lists scripted directories and counts the stats asked for.
class FakeLister : public DirLister {
 public:
  std::map<std::string, FakeDir> dirs;
  int stats = 0;
  int opens = 0;

  base::Result<std::unique_ptr<DirListing>> Open(const std::string& dir) override {
    ++opens;
    const FakeDir& d = dirs.at(dir);
    if (d.openError) return base::Error(*d.openError);
    return std::unique_ptr<DirListing>(std::make_unique<Listing>(*this, d));
  }

 private:
  class Listing : public DirListing {
   public:
    Listing(FakeLister& owner, const FakeDir& dir) : owner_(owner), dir_(dir) {}
    base::Result<bool> Next(std::string& name) override {
      if (dir_.readErrorAt && next_ == *dir_.readErrorAt) return base::Error("readdir: I/O error");
      if (next_ == dir_.entries.size()) return false;
      name = dir_.entries[next_++].name;
      return true;
    }
    base::Result<FileTime> ChangeTime(const std::string& name) override {
      ++owner_.stats;
      auto it = std::find_if(dir_.entries.begin(), dir_.entries.end(),
                             [&](const FakeEntry& e) { return e.name == name; });
      if (it->gone) return base::Error("stat " + name + ": no such file or directory");
      return it->changed;
    }

   private:
    FakeLister& owner_;
    const FakeDir& dir_;
    size_t next_ = 0;
  };
};

class RescanTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeWatches(); }

  // Fresh watches of "/in/json" and "/in/pdf" over empty directories.
  void MakeWatches() {
    watches_.clear();
    for (const auto& [dir, ext] : {std::pair{"/in/json", ".json"}, {"/in/pdf", ".pdf"}}) {
      watches_.push_back({dir,
                          NewDebouncer(
                              queue_, 1h, [](const std::string&) {}, log_.logger()),
                          ext});
      lister_.dirs[dir] = {};
    }
  }

  // The paths each debouncer holds (sorted), which stops them.
  std::vector<std::vector<std::string>> Pending() {
    std::vector<std::vector<std::string>> out;
    for (auto& w : watches_) {
      out.push_back(w.debouncer->Stop());
      std::sort(out.back().begin(), out.back().end());
    }
    return out;
  }

  testing::CapturedLog log_{[] { return std::chrono::system_clock::time_point{}; }};
  async::Executor executor_{1};
  async::TimerQueue queue_{executor_};
  FakeLister lister_;
  std::vector<WatchedDir> watches_;
};

TEST_F(RescanTest, HandsOverEntriesWithTheExtensionChangedSinceTheStart) {
  lister_.dirs["/in/json"].entries = {
      {"new.json", kSince + 1s},     {"Upper.JSON", kSince + 1ns},     {"at-start.json", kSince},
      {"before.json", kSince - 1ns}, {"x.json.tmp", kSince + 1s},      {"README", kSince + 1s},
      {"a.pdf", kSince + 1s},        {"went.json", kSince + 1s, true},
  };
  lister_.dirs["/in/pdf"].entries = {{"INC-1.PDF", kSince + 1s}, {"INC-2.json", kSince + 1s}};
  Rescan rescan(watches_, lister_, kSince, log_.logger());
  EXPECT_FALSE(rescan.Active());
  rescan.Begin();
  EXPECT_TRUE(rescan.Active());
  rescan.Finish();
  EXPECT_FALSE(rescan.Active());
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{
                           {"/in/json/Upper.JSON", "/in/json/at-start.json", "/in/json/new.json"},
                           {"/in/pdf/INC-1.PDF"}}));
  EXPECT_EQ(lister_.stats, 6);  // names without the extension cost no stat
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "level=INFO msg=\"Rescanning watched directory after lost events\" "
                              "dir=/in/json",
                              "level=INFO msg=\"Rescanning watched directory after lost events\" "
                              "dir=/in/pdf"}));
}

// Steps read a bounded number of entries, so the event loop gets its turn.
// Events lost again during a pass let it reach its end and add one more
// pass (however often they are lost), so every directory is reached.
TEST_F(RescanTest, StepsAreBoundedAndLostEventsAddOnePassAfterTheCurrentOne) {
  for (int i = 0; i < 5; ++i) {
    lister_.dirs["/in/json"].entries.push_back({std::to_string(i) + ".json", kSince});
  }
  lister_.dirs["/in/pdf"].entries = {{"a.pdf", kSince}};
  Rescan rescan(watches_, lister_, kSince, log_.logger());
  rescan.Begin();
  EXPECT_TRUE(rescan.Step(2));
  EXPECT_EQ(lister_.stats, 2);
  EXPECT_TRUE(rescan.Step(2));
  EXPECT_EQ(lister_.stats, 4);
  rescan.Begin();
  rescan.Begin();
  EXPECT_TRUE(rescan.Step(5));
  rescan.Finish();
  EXPECT_FALSE(rescan.Active());
  EXPECT_EQ(lister_.opens, 4);  // the current pass to its end, then one more
  EXPECT_EQ(lister_.stats, 12);
  auto pending = Pending();
  EXPECT_EQ(pending[0].size(), 5u);  // handed twice, pending once
  EXPECT_EQ(pending[1], (std::vector<std::string>{"/in/pdf/a.pdf"}));
  const std::string json =
      "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/json";
  const std::string pdf =
      "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/pdf";
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{json, pdf, json, pdf}));
  rescan.Begin();  // idle: a new pass starts at once
  EXPECT_TRUE(rescan.Active());
}

TEST_F(RescanTest, DirectoryThatCannotBeListedIsReportedAndTheNextOneStillRescanned) {
  struct Case {
    const char* name;
    FakeDir json;
    std::string warn;
    std::vector<std::string> handed;
  } cases[] = {
      {"cannot open",
       {{{"a.json", kSince}}, "open /in/json: permission denied", std::nullopt},
       "level=WARN msg=\"Cannot rescan watched directory\" dir=/in/json error=\"open /in/json: "
       "permission denied\"",
       {}},
      {"read fails midway",
       {{{"a.json", kSince}, {"b.json", kSince}}, std::nullopt, 1},
       "level=WARN msg=\"Cannot rescan watched directory\" dir=/in/json error=\"readdir: I/O "
       "error\"",
       {"/in/json/a.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWatches();
    log_.Clear();
    lister_.dirs["/in/json"] = c.json;
    lister_.dirs["/in/pdf"].entries = {{"a.pdf", kSince}};
    Rescan rescan(watches_, lister_, kSince, log_.logger());
    rescan.Begin();
    rescan.Finish();
    auto pending = Pending();
    EXPECT_EQ(pending[0], c.handed);
    EXPECT_EQ(pending[1], (std::vector<std::string>{"/in/pdf/a.pdf"}));
    ASSERT_EQ(log_.Lines().size(), 3u);
    EXPECT_EQ(log_.Lines()[1], c.warn);
    EXPECT_EQ(log_.Lines()[2],
              "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/pdf");
  }
}

// The catch-up at start lists like a rescan from its own moment, skips what
// it is told to, tells the progress every path with its change time and
// holds the mark at its moment until it is through, and says once at its
// end how many files it handed on. Events lost meanwhile add a rescan after it.
TEST_F(RescanTest, CatchUpHandsOnWhatChangedSinceItsMomentAndSaysHowMany) {
  const FileTime mark = kSince - 1h;
  lister_.dirs["/in/json"].entries = {{"gap.json", mark + 1s},
                                      {"at-mark.json", mark},
                                      {"older.json", mark - 1ns},
                                      {"waiting.json", mark + 1s},
                                      {"gap.json.part", mark + 1s}};
  lister_.dirs["/in/pdf"].entries = {{"INC-1.pdf", mark + 2s}};
  testing::CapturedLog progressLog;
  WatchProgress progress(kSince, std::nullopt, nullptr, nullptr, progressLog.logger());
  Rescan rescan(watches_, lister_, kSince, log_.logger());
  rescan.Track(&progress);
  rescan.CatchUp(mark, [](const std::string& p) { return p == "/in/json/waiting.json"; });
  EXPECT_TRUE(rescan.Step(1));
  EXPECT_EQ(progress.Mark(), mark) << "held at the catch-up's moment while it lists";
  rescan.Begin();  // events were lost meanwhile
  rescan.Finish();
  EXPECT_EQ(progress.Mark(), mark) << "the paths handed on are unfinished";
  EXPECT_EQ(progress.Unfinished(), 3u);
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{
                           {"/in/json/at-mark.json", "/in/json/gap.json"}, {"/in/pdf/INC-1.pdf"}}));
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"Catching up on files changed while not watching\" since=" +
                    FormatRFC3339(mark) + " files=3",
                "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/json",
                "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/pdf"}));
}

}  // namespace
}  // namespace tavo::daemon
