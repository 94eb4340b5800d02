// The rescan after lost events, over a scripted directory lister and
// debouncers whose delay outlasts the test: what a rescan handed over is
// exactly what Stop reports as pending.
#include "daemon/rescan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.h"
#include "async/timer_queue.h"
#include "base/fs.h"
#include "support/temp_dir.h"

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
                              queue_, 1h, [](const std::string&) {}, log_),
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

  std::vector<std::string> lines_;
  base::Logger log_{
      [this](std::string_view line) { lines_.emplace_back(line.substr(line.find(' ') + 1)); },
      [] { return std::chrono::system_clock::time_point{}; }};
  async::Executor executor_{1};
  async::TimerQueue queue_{executor_};
  FakeLister lister_;
  std::vector<dirWatch> watches_;
};

TEST_F(RescanTest, HandsOverEntriesWithTheExtensionChangedSinceTheStart) {
  lister_.dirs["/in/json"].entries = {
      {"new.json", kSince + 1s},     {"Upper.JSON", kSince + 1ns},     {"at-start.json", kSince},
      {"before.json", kSince - 1ns}, {"x.json.tmp", kSince + 1s},      {"README", kSince + 1s},
      {"a.pdf", kSince + 1s},        {"went.json", kSince + 1s, true},
  };
  lister_.dirs["/in/pdf"].entries = {{"INC-1.PDF", kSince + 1s}, {"INC-2.json", kSince + 1s}};
  Rescan rescan(watches_, lister_, kSince, log_);
  EXPECT_FALSE(rescan.Active());
  rescan.Begin();
  EXPECT_TRUE(rescan.Active());
  rescan.Finish();
  EXPECT_FALSE(rescan.Active());
  EXPECT_EQ(Pending(), (std::vector<std::vector<std::string>>{
                           {"/in/json/Upper.JSON", "/in/json/at-start.json", "/in/json/new.json"},
                           {"/in/pdf/INC-1.PDF"}}));
  EXPECT_EQ(lister_.stats, 6);  // names without the extension cost no stat
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "level=INFO msg=\"Rescanning watched directory after lost events\" "
                        "dir=/in/json\n",
                        "level=INFO msg=\"Rescanning watched directory after lost events\" "
                        "dir=/in/pdf\n"}));
}

// Steps read a bounded number of entries, so the event loop gets its turn.
// Events lost again during a pass let it reach its end and add one more
// pass (however often they are lost), so every directory is reached.
TEST_F(RescanTest, StepsAreBoundedAndLostEventsAddOnePassAfterTheCurrentOne) {
  for (int i = 0; i < 5; ++i) {
    lister_.dirs["/in/json"].entries.push_back({std::to_string(i) + ".json", kSince});
  }
  lister_.dirs["/in/pdf"].entries = {{"a.pdf", kSince}};
  Rescan rescan(watches_, lister_, kSince, log_);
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
  const std::string json = "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/json\n";
  const std::string pdf = "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/pdf\n";
  EXPECT_EQ(lines_, (std::vector<std::string>{json, pdf, json, pdf}));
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
       "permission denied\"\n",
       {}},
      {"read fails midway",
       {{{"a.json", kSince}, {"b.json", kSince}}, std::nullopt, 1},
       "level=WARN msg=\"Cannot rescan watched directory\" dir=/in/json error=\"readdir: I/O "
       "error\"\n",
       {"/in/json/a.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWatches();
    lines_.clear();
    lister_.dirs["/in/json"] = c.json;
    lister_.dirs["/in/pdf"].entries = {{"a.pdf", kSince}};
    Rescan rescan(watches_, lister_, kSince, log_);
    rescan.Begin();
    rescan.Finish();
    auto pending = Pending();
    EXPECT_EQ(pending[0], c.handed);
    EXPECT_EQ(pending[1], (std::vector<std::string>{"/in/pdf/a.pdf"}));
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[1], c.warn);
    EXPECT_EQ(lines_[2],
              "level=INFO msg=\"Rescanning watched directory after lost events\" dir=/in/pdf\n");
  }
}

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

}  // namespace
}  // namespace tavo::daemon
