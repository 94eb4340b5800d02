#include "state/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tavo::state {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

Entry entry(uint64_t id, std::string path, bool queued = false, int64_t copiedAt = 0) {
  Entry e;
  e.id = id;
  e.kind = id % 2 == 0 ? upload::BodyKind::PDFForm : upload::BodyKind::JSONRecord;
  e.digest.fill(static_cast<unsigned char>(id));
  e.failedAt = 1700000000 + static_cast<int64_t>(id);
  e.copiedAt = copiedAt;
  e.queued = queued;
  e.path = std::move(path);
  return e;
}

// The owner's side: the live list, and its changes written through the
// state file as the redelivery list does.
class Owner {
 public:
  Owner(const std::string& dir, base::Logger& log,
        std::chrono::milliseconds retryGap = std::chrono::seconds(10))
      : file(dir, "redelivery.log", log, retryGap) {}

  void Add(const Entry& e) {
    live[e.id] = e;
    change(AddLine(e));
    if (e.queued) change(QueueLine(e.id, e.copiedAt));
  }
  void Strike(uint64_t id) {
    live.erase(id);
    change(StrikeLine(id));
  }

  StateFile file;
  std::map<uint64_t, Entry> live;

 private:
  void change(const std::string& line) {
    if (!file.Append(line, live.size())) return;
    file.Flush([this](const StateFile::Sink& sink, const std::function<void()>& clear) {
      sink(StateFileHeader);
      for (const auto& [id, e] : live) {
        sink(FramedLine(AddLine(e)));
        if (e.queued) sink(FramedLine(QueueLine(id, e.copiedAt)));
      }
      clear();
    });
  }
};

void expectSame(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].digest, want[i].digest);
    EXPECT_EQ(got[i].failedAt, want[i].failedAt);
    EXPECT_EQ(got[i].copiedAt, want[i].copiedAt);
    EXPECT_TRUE(got[i].queued);  // whatever an earlier run left waits
    EXPECT_EQ(got[i].path, want[i].path);
  }
}

class StateFileTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Join("state"); }
  std::string file() const { return dir() + "/redelivery.log"; }
  std::vector<Entry> load() { return StateFile(dir(), "redelivery.log", log_.logger()).Load(); }

  testing::TempDir tmp_;
  testing::CapturedLog log_;
};

TEST_F(StateFileTest, WhatAnEarlierRunLeftIsReadBackOldestFirst) {
  const std::vector<Entry> want = {
      entry(3, "/in/json/a b.json", true, 1700000100),
      entry(4, "/in/pdf/100%_\n\tx\x7f.pdf"),
      entry(7, "/in/json/\xc3\xa9t\xc3\xa9.json", true),
  };
  {
    Owner o(dir(), log_.logger());
    o.Add(entry(1, "/in/json/struck.json"));
    for (const auto& e : want) o.Add(e);
    o.Strike(1);
  }
  EXPECT_EQ(testing::ModeOf(dir()), 0700u);
  EXPECT_EQ(testing::ModeOf(file()), 0600u);
  expectSame(load(), want);
  EXPECT_TRUE(log_.Lines().empty());
}

// A power cut leaves at worst a torn or damaged line: it is skipped, the
// rest is read, and the next change does not append to the torn line.
TEST_F(StateFileTest, DamagedLinesAreSkippedAndATornTailIsNotWrittenOnto) {
  const Entry a = entry(1, "/in/json/a.json"), b = entry(2, "/in/json/b.json");
  const Entry c = entry(3, "/in/json/c.json");
  {
    Owner o(dir(), log_.logger());
    o.Add(a);
    o.Add(b);
  }
  std::string text = Slurp(file());
  // Damage b's line (one bit of its path) and leave a torn line at the end.
  size_t at = text.find("b.json");
  text[at] = 'x';
  text += FramedLine(AddLine(c)).substr(0, 30);
  { std::ofstream(file(), std::ios::trunc) << text; }
  {
    Owner o(dir(), log_.logger());
    auto got = o.file.Load();
    expectSame(got, {a});
    for (auto& e : got) o.live[e.id] = e;
    o.Add(c);
  }
  expectSame(load(), {a, c});
}

// A line longer than any entry gives (a tail of garbage without a line
// feed, or in the middle) is skipped without being held: the reader's
// memory stays within MaxStateLine, and the lines after it are read.
TEST(StateReader, AHugeLineIsSkippedWithBoundedMemory) {
  const Entry a = [] {
    Entry e;
    e.id = 1;
    e.path = "/in/json/a.json";
    return e;
  }();
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a huge torn tail" : "a huge line in the middle");
    StateReader r;
    ASSERT_TRUE(r.Feed(StateFileHeader));
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.Feed(block));
    if (!torn) {
      ASSERT_TRUE(r.Feed("\n" + FramedLine(AddLine(a))));
    }
    EXPECT_EQ(r.Torn(), torn);
    EXPECT_EQ(r.Entries().size(), torn ? 0u : 1u);
    EXPECT_EQ(r.Lines(), torn ? 0u : 2u);
  }
}

// A queue line keeps the copy's name as made (whatever zone named it); a
// line of an older run (time only, or time and stamp) reads as before; an
// entry whose queue line is missing reads with its copy unknown.
TEST(StateReader, QueueLinesKeepTheCopysNameAndOlderOnesStillRead) {
  Entry e;
  e.id = 7;
  e.path = "/in/json/t 1.json";
  struct Case {
    const char* name;
    std::string line;  // empty: none
    uint64_t stamp;
    std::string copyName;
  };
  const std::vector<Case> cases = {
      {"named", QueueLine(7, 1798923458, 0, "t 1_20270104-205738.json"), 0,
       "t 1_20270104-205738.json"},
      {"named, with a stamp", QueueLine(7, 1798923458, 0xabc, "t%1.json"), 0xabc, "t%1.json"},
      {"time only", "Q 7 1798923458", 0, ""},
      {"time and stamp", "Q 7 1798923458 0000000000000abc", 0xabc, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateReader r;
    ASSERT_TRUE(r.Feed(std::string(StateFileHeader) + FramedLine(AddLine(e)) + FramedLine(c.line)));
    ASSERT_EQ(r.Entries().size(), 1u);
    const Entry& got = r.Entries().begin()->second;
    EXPECT_TRUE(got.queued);
    EXPECT_EQ(got.copiedAt, 1798923458);
    EXPECT_EQ(got.stamp, c.stamp);
    EXPECT_EQ(got.copyName, c.copyName);
  }
}

TEST_F(StateFileTest, AFileThatCannotBeReadIsSetAside) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"no header", [](const std::string& f) { std::ofstream(f) << "something else\n"; }},
      {"a directory", [](const std::string& f) { fs::create_directories(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    log_.Clear();
    c.make(file());
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_EQ(log_.Lines().size(), 1u);
    EXPECT_EQ(log_.Lines()[0].rfind(
                  "level=ERROR msg=\"Redelivery state unreadable, set aside\" file=" + file() +
                      " dest=" + file() + ".unreadable-",
                  0),
              0u)
        << log_.Lines()[0];
    int setAside = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
      setAside += e.path().filename().string().rfind("redelivery.log.unreadable-", 0) == 0;
    }
    EXPECT_EQ(setAside, 1);
  }
}

// A change costs a line whatever the length of the list: the dead lines
// are compacted away now and then, and an empty list leaves no file.
TEST_F(StateFileTest, TheFileStaysNearTheLiveListAndGoesWhenItIsEmpty) {
  Owner o(dir(), log_.logger());
  for (uint64_t id = 1; id <= 10; ++id) o.Add(entry(id, "/in/json/keep" + std::to_string(id)));
  for (uint64_t id = 11; id <= 800; ++id) {
    o.Add(entry(id, "/in/json/f" + std::to_string(id) + ".json", true));
    o.Strike(id);
    ASSERT_LE(o.file.Lines(), 4 * o.live.size() + 1024 + 2);
  }
  EXPECT_LT(fs::file_size(file()), 1100u * 200);
  std::vector<Entry> want;
  for (const auto& [id, e] : o.live) want.push_back(e);
  expectSame(load(), want);
  for (uint64_t id = 1; id <= 10; ++id) o.Strike(id);
  EXPECT_FALSE(fs::exists(file()));
}

// The file system takes no byte more than `limit` from this process while
// it lives (a full disk, as a write sees it); removing needs no space.
class FullDisk {
 public:
  explicit FullDisk(uintmax_t limit) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit tiny = saved_;
    tiny.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A spell of failed writes (a full disk): one ERROR with the records the
// file lacks, no try per change (nor a temporary file per change), the
// file left whole as it was; once a write works, one INFO and the file
// matches the list, by a plain append.
TEST_F(StateFileTest, ASpellOfFailedWritesIsReportedOnceAndTheFileCatchesUpAfter) {
  using namespace std::chrono_literals;
  Owner o(dir(), log_.logger(), 300ms);
  o.Add(entry(1, "/in/json/a.json", true));
  const std::string before = Slurp(file());
  {
    // Room for half a line: the write that fails leaves a part behind,
    // which is cut off again.
    FullDisk full(before.size() + 40);
    o.Add(entry(2, "/in/json/b.json"));
    EXPECT_TRUE(o.file.Failing());
    EXPECT_EQ(Slurp(file()), before);
    for (uint64_t id = 3; id <= 50; ++id) {
      o.Add(entry(id, "/in/json/f" + std::to_string(id) + ".json"));
      EXPECT_FALSE(fs::exists(file() + ".tmp"));
    }
    o.Strike(3);
    EXPECT_EQ(Slurp(file()), before);  // within the gap: not tried again
    std::this_thread::sleep_for(350ms);
    o.Add(entry(51, "/in/json/g.json"));  // tried, and fails again
    EXPECT_EQ(Slurp(file()), before);
  }
  auto lines = log_.Lines();
  EXPECT_EQ(countOf(lines, "Failed to write redelivery state"), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level=ERROR msg=\"Failed to write redelivery state\" file=" + file() +
                          " error=\"write " + file() + ": file too large\" unsaved=1");
  std::this_thread::sleep_for(350ms);
  o.Strike(4);  // the disk has room again: everything queued goes
  EXPECT_FALSE(o.file.Failing());
  EXPECT_EQ(
      countOf(log_.Lines(), "level=INFO msg=\"Redelivery state written again\" file=" + file()),
      1u);
  std::vector<Entry> want;
  for (const auto& [id, e] : o.live) want.push_back(e);
  expectSame(load(), want);
}

// A list that drains while the disk is still full leaves no stale file
// (a start on it would send what was delivered), and a durable change is
// tried at once even within the gap, and says whether it is on the disk.
TEST_F(StateFileTest, ADrainedListRemovesTheFileOnAFullDiskAndDurableChangesAreTried) {
  using namespace std::chrono_literals;
  Owner o(dir(), log_.logger(), 60s);
  o.Add(entry(1, "/in/json/a.json", true));
  {
    FullDisk full(fs::file_size(file()));
    o.Add(entry(2, "/in/json/b.json", true));
    ASSERT_TRUE(o.file.Failing());
    o.live.erase(1);
    ASSERT_TRUE(o.file.Append(StrikeLine(1), o.live.size()));
    EXPECT_FALSE(o.file.Flush([](auto&, auto&) {}, /*durable=*/true));  // still full
    o.Strike(2);
    EXPECT_FALSE(fs::exists(file()));
  }
  EXPECT_FALSE(o.file.Failing());
  o.Add(entry(3, "/in/json/c.json", true));
  o.Add(entry(4, "/in/json/d.json", true));
  o.live.erase(3);
  ASSERT_TRUE(o.file.Append(StrikeLine(3), o.live.size()));
  EXPECT_TRUE(o.file.Flush([](auto&, auto&) {}, /*durable=*/true));
  expectSame(load(), {o.live[4]});
}

}  // namespace
}  // namespace tavo::state
