#include "redelivery/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tavo::redelivery {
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
  Owner(const std::string& dir, base::Logger& log) : file(dir, "redelivery.log", log) {}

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

// A write that fails (a full disk) is reported once; the list in memory
// goes on, and the next change that succeeds writes all of it.
TEST_F(StateFileTest, AFailedWriteIsReportedAndTheNextChangeWritesTheWholeList) {
  Owner o(dir(), log_.logger());
  o.Add(entry(1, "/in/json/a.json"));
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  tiny.rlim_cur = fs::file_size(file());  // no byte more
  setrlimit(RLIMIT_FSIZE, &tiny);
  o.Add(entry(2, "/in/json/b.json"));
  o.Add(entry(3, "/in/json/c.json"));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].rfind("level=ERROR msg=\"Failed to write redelivery state\" file=" +
                                      file() + " error=\"write " + file() + ": file too large\"",
                                  0),
            0u)
      << log_.Lines()[0];
  o.Add(entry(4, "/in/json/d.json"));
  expectSame(load(), {o.live[1], o.live[2], o.live[3], o.live[4]});
}

}  // namespace
}  // namespace tavo::redelivery
