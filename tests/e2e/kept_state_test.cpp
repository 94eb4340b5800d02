// What the daemon keeps between runs (the redelivery list, the watch mark)
// holds at its edges: a catch-up beside a drain, a time-zone change, a line
// lost at a power cut, a clock stepped at boot, a state disk full at the
// first start or gone read-only, damaged state. The real executable in a sandbox, real
// inotify, a local HTTP server; the state is written as an earlier run (or a
// power cut) would have left it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/intake.h"
#include "base/sha256.h"
#include "state/state_file.h"
#include "state/watch_mark.h"
#include "support/daemon_run.h"
#include "support/http_server.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCatchingUp = "msg=\"Catching up on files changed while not watching\"";

std::string record(const std::string& title) { return "{\"caseheadword\":\"" + title + "\"}"; }
std::string body(const std::string& title) { return "{\"incidentTitle\":\"" + title + "\"}"; }

// The digest the daemon keeps of a version: of the bytes in `path`.
base::Sha256Digest digestOf(const std::string& path) {
  auto file = base::WatchedFile::Open(path);
  if (!file.ok()) return {};
  auto d = base::DataDigest(*file);
  return d.ok() ? *d : base::Sha256Digest{};
}

class KeptStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLocalPort();
    run_.Configure("http://127.0.0.1:" + std::to_string(port_));
  }
  void apiUp() { api_ = std::make_unique<TestHttpServer>(false, 240s, port_); }
  std::string stateDir() const { return run_.box.VarLibFile("tavo-connect"); }
  std::string json(const std::string& name) const { return run_.jsonDir + "/" + name + ".json"; }
  // Requests by body.
  std::map<std::string, int> sentByBody() const {
    std::map<std::string, int> n;
    for (const auto& r : api_->Requests()) ++n[r.body];
    return n;
  }
  // The state directory as a run of the daemon leaves it (root's, 0700).
  void makeStateDir() {
    fs::create_directories(stateDir());
    fs::permissions(stateDir(), fs::perms::owner_all);
  }
  void writeMark(std::chrono::system_clock::time_point at) {
    makeStateDir();
    WriteFile(stateDir() + "/watch.mark", state::WatchMarkText(at));
    chmod((stateDir() + "/watch.mark").c_str(), 0600);
  }
  // A redelivery list of `entries` written whole, as a compaction writes it;
  // `queueLines` false leaves out their queue lines (lost at a power cut).
  void writeList(const std::vector<state::Entry>& entries, bool queueLines = true) {
    makeStateDir();
    std::string text(state::StateFileHeader);
    for (const auto& e : entries) {
      text += state::FramedLine(state::AddLine(e));
      if (queueLines) text += state::FramedLine(state::QueueLine(e.id, e.copiedAt));
    }
    WriteFile(stateDir() + "/redelivery.log", text);
    chmod((stateDir() + "/redelivery.log").c_str(), 0600);
  }
  // An entry for `path` whose failed version is the bytes now in `holder`.
  static state::Entry entry(uint64_t id, const std::string& path, const std::string& holder,
                            int64_t failedAt) {
    state::Entry e;
    e.id = id;
    e.path = path;
    e.digest = digestOf(holder);
    e.failedAt = failedAt;
    return e;
  }
  void stop(SandboxProcess& proc) {
    RunResult r = DaemonRun::Stop(proc, SIGTERM);
    EXPECT_EQ(r.status, 0) << proc.Output();
  }

  int port_ = 0;
  DaemonRun run_;
  std::unique_ptr<TestHttpServer> api_;
};

// Records waiting for redelivery and changed since the mark, among many
// old files: the drain sends them while the
// catch-up lists the directory, and each arrives once.
TEST_F(KeptStateE2E, CatchUpBesideTheDrainSendsEachWaitingRecordOnce) {
  constexpr int kOld = 4000, kWaiting = 600;
  for (int i = 0; i < kOld; ++i) WriteFile(json("old-" + std::to_string(i)), record("old"));
  std::this_thread::sleep_for(50ms);
  const auto now = std::chrono::system_clock::now();
  writeMark(now);
  std::this_thread::sleep_for(50ms);
  std::vector<state::Entry> list;
  const int64_t failedAt =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (int i = 0; i < kWaiting; ++i) {
    const std::string title = "waiting " + std::to_string(i);
    WriteFile(json("w-" + std::to_string(i)), record(title));
    list.push_back(
        entry(i + 1, json("w-" + std::to_string(i)), json("w-" + std::to_string(i)), failedAt));
  }
  writeList(list);
  apiUp();
  auto proc = run_.Start();
  ASSERT_TRUE(api_->WaitForRequests(kWaiting, 60s)) << api_->Requests().size();
  std::this_thread::sleep_for(3500ms);  // a debounce and more: a second send would show
  stop(*proc);
  auto sent = sentByBody();
  int twice = 0;
  for (const auto& [b, n] : sent) twice += n > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(api_->Requests().size(), static_cast<size_t>(kWaiting));
  EXPECT_EQ(sent.count(body("old")), 0u);
  EXPECT_THAT(proc->Output(), HasSubstr(std::string(kCatchingUp)));
}

// A daemon killed soon after the API refused a record sends it again at the
// next start (the last mark it wrote is older than the record); the record
// keeps the one quarantine copy it has, for the one person who looks.
TEST_F(KeptStateE2E, ARecordRefusedJustBeforeACrashKeepsOneCopy) {
  apiUp();
  api_->SetHandler([](const RecordedRequest& r) {
    return r.body.find("refused") != std::string::npos ? Reply::With(400, "bad record")
                                                       : Reply::With(200, "ok");
  });
  auto first = run_.Start();
  WriteFile(json("refused"), record("refused"));
  ASSERT_TRUE(DaemonRun::WaitCount(*first, "msg=\"Copied failed file to quarantine\"", 1, 20s))
      << first->Output();
  DaemonRun::Stop(*first, SIGKILL);
  auto second = run_.Start();
  ASSERT_TRUE(DaemonRun::WaitCount(*second, "msg=\"Failed file already in quarantine\"", 1, 20s))
      << second->Output();
  stop(*second);
  EXPECT_EQ(sentByBody()[body("refused")], 2);  // once more after the crash
  EXPECT_EQ(std::distance(fs::directory_iterator(run_.quarantine), fs::directory_iterator()), 1);
  EXPECT_EQ(second->CountOutput("msg=\"Copied failed file to quarantine\""), 0);
}

// Copies named in UTC by an earlier run, found after the zone changed
// (/etc/localtime points at Asia/Tokyo): a record whose original is gone is
// sent from its copy, and every copy of a record sent is removed, whether
// its queue line names the copy (as this daemon writes it) or only its time
// (as an older one did), or was lost at a power cut.
TEST_F(KeptStateE2E, CopiesAreFoundWhateverTheZoneOrALostLine) {
  fs::create_directories(run_.quarantine);
  const int64_t failedAt = 1798923458;  // 2027-01-04T20:57:38Z
  const char* utcStamp = "20270104-205738";
  struct Case {
    const char* name;
    bool originalKept;
    enum { NamedCopy, TimeOnly, LineLost } line;
  };
  const std::vector<Case> cases = {
      {"t1", false, Case::TimeOnly}, {"t2", true, Case::TimeOnly}, {"t3", false, Case::NamedCopy},
      {"t4", false, Case::LineLost}, {"t5", true, Case::LineLost},
  };
  makeStateDir();
  std::string text(state::StateFileHeader);
  uint64_t id = 0;
  for (const auto& c : cases) {
    const std::string data = record(c.name);
    const std::string copy = std::string(c.name) + "_" + utcStamp + ".json";
    WriteFile(run_.quarantine + "/" + copy, data);
    if (c.originalKept) WriteFile(json(c.name), data);
    auto e = entry(++id, json(c.name), run_.quarantine + "/" + copy, failedAt);
    text += state::FramedLine(state::AddLine(e));
    if (c.line == Case::TimeOnly) {
      text += state::FramedLine(state::QueueLine(id, failedAt));
    } else if (c.line == Case::NamedCopy) {
      text += state::FramedLine(state::QueueLine(id, failedAt, 0, copy));
    }
  }
  // A copy of other bytes in the same form is no copy of t4.
  WriteFile(run_.quarantine + "/t4_20270103-101010.json", record("older t4"));
  WriteFile(stateDir() + "/redelivery.log", text);
  chmod((stateDir() + "/redelivery.log").c_str(), 0600);
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", run_.box.EtcFile("localtime").c_str()), 0);
  apiUp();
  auto proc = run_.Start();
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", 5, 30s)) << proc->Output();
  std::vector<std::string> left;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    left.clear();
    for (const auto& f : fs::directory_iterator(run_.quarantine)) {
      left.push_back(f.path().filename().string());
    }
    if (left.size() == 1) break;
  }
  stop(*proc);
  EXPECT_THAT(left, ::testing::ElementsAre("t4_20270103-101010.json")) << proc->Output();
  auto sent = sentByBody();
  for (const auto& c : cases) EXPECT_EQ(sent[body(c.name)], 1) << c.name;
  EXPECT_THAT(proc->Output(), Not(HasSubstr("Redelivery dropped")));
  // The log is in the zone of the day.
  EXPECT_THAT(proc->Output(), HasSubstr("+09:00 level=INFO"));
}

// A mark of another boot, later than the records written at this boot
// before NTP set the clock: they are caught up. The same mark of this boot
// leaves them alone (they were there before it).
TEST_F(KeptStateE2E, MarkOfAnotherBootCatchesUpRecordsStampedBeforeIt) {
  for (int i = 0; i < 3; ++i) WriteFile(json("boot-" + std::to_string(i)), record("boot"));
  std::this_thread::sleep_for(100ms);
  makeStateDir();
  WriteFile(stateDir() + "/watch.mark",
            state::WatchMarkText(std::chrono::system_clock::now(),
                                 "00000000-0000-4000-8000-000000000000"));
  chmod((stateDir() + "/watch.mark").c_str(), 0600);
  apiUp();
  auto proc = run_.Start();
  ASSERT_TRUE(api_->WaitForRequests(3, 20s)) << proc->Output();
  std::this_thread::sleep_for(2500ms);
  stop(*proc);
  EXPECT_EQ(api_->Requests().size(), 3u);
  EXPECT_THAT(proc->Output(), HasSubstr("msg=\"Watch mark is from an earlier boot"));
  EXPECT_THAT(proc->Output(), HasSubstr(std::string(kCatchingUp)));
  EXPECT_THAT(proc->Output(), HasSubstr(" files=3\n"));
}

// A first start whose mark cannot be written (here something in the way of
// its temporary file, as a full disk would refuse it) says so once and
// keeps trying, with the mark kept for the boot meanwhile; the next start
// after a reboot (which empties /run), with the mark still missing, is not
// taken for a first start: an ERROR says so, and what changed while the
// daemon was down is caught up rather than forgotten.
TEST_F(KeptStateE2E, FirstStartWhoseMarkCouldNotBeWrittenIsNotForgotten) {
  makeStateDir();
  fs::create_directories(stateDir() + "/watch.mark.tmp/in-the-way");
  apiUp();
  auto first = run_.Start();
  WriteFile(json("live"), record("live"));
  ASSERT_TRUE(api_->WaitForRequests(1, 20s)) << first->Output();
  stop(*first);
  EXPECT_EQ(first->CountOutput("level=ERROR msg=\"Failed to write watch mark\""), 1)
      << first->Output();
  EXPECT_THAT(first->Output(), HasSubstr(" kept=/run/tavo-connect/watch.mark\n"));
  EXPECT_FALSE(fs::exists(stateDir() + "/watch.mark"));
  fs::remove_all(stateDir() + "/watch.mark.tmp");           // the disk freed
  fs::remove(run_.box.RunFile("tavo-connect/watch.mark"));  // a reboot
  WriteFile(json("gap"), record("gap"));
  auto second = run_.Start();
  ASSERT_TRUE(api_->WaitForRequests(2, 20s)) << second->Output();
  std::this_thread::sleep_for(2500ms);
  stop(*second);
  EXPECT_EQ(sentByBody()[body("gap")], 1);
  EXPECT_LE(sentByBody()[body("live")], 2);  // since boot: sent once more at most
  EXPECT_THAT(second->Output(),
              HasSubstr("level=ERROR msg=\"Watch mark missing, catching up on files changed "
                        "since boot\" file=/var/lib/tavo-connect/watch.mark\n"));
  EXPECT_TRUE(fs::is_regular_file(stateDir() + "/watch.mark"));
}

// A state disk gone read-only (an SD card going bad) keeps an old mark.
// The first start catches up since it and says once that the mark could
// not be written, naming the copy kept for the boot; the next start of the
// boot catches up from that copy: only the record written while the daemon
// was down is sent, not everything since the old mark again.
TEST_F(KeptStateE2E, ReadOnlyStateDiskCatchesUpFromTheMarkKeptForTheBoot) {
  writeMark(std::chrono::system_clock::now() - 10min);
  const std::string oldMark = Slurp(stateDir() + "/watch.mark");
  for (int i = 0; i < 3; ++i) WriteFile(json("since-" + std::to_string(i)), record("since"));
  run_.box.MountReadOnly("/var/lib/tavo-connect");
  apiUp();
  auto first = run_.Start();
  // Ended in the daemon too: an upload the stop cuts short is sent again.
  ASSERT_TRUE(DaemonRun::WaitCount(*first, "status=uploaded", 3, 20s)) << first->Output();
  stop(*first);
  EXPECT_THAT(first->Output(), HasSubstr(" files=3\n"));
  EXPECT_EQ(first->CountOutput("level=ERROR msg=\"Failed to write watch mark\""), 1)
      << first->Output();
  EXPECT_THAT(first->Output(),
              HasSubstr("level=ERROR msg=\"Failed to write watch mark\" "
                        "file=/var/lib/tavo-connect/watch.mark error=\"open "
                        "/var/lib/tavo-connect/watch.mark: read-only file system\" "
                        "kept=/run/tavo-connect/watch.mark\n"));
  EXPECT_TRUE(fs::is_regular_file(run_.box.RunFile("tavo-connect/watch.mark")));
  WriteFile(json("down"), record("down"));
  auto second = run_.Start();
  ASSERT_TRUE(DaemonRun::WaitCount(*second, "status=uploaded", 1, 20s)) << second->Output();
  stop(*second);
  EXPECT_THAT(second->Output(),
              HasSubstr("level=INFO msg=\"Watch mark read from this boot's copy, the state "
                        "directory refused the last one\" file=/run/tavo-connect/watch.mark\n"));
  EXPECT_THAT(second->Output(), HasSubstr(" files=1\n"));
  EXPECT_EQ(api_->Requests().size(), 4u);
  EXPECT_EQ(sentByBody()[body("since")], 3);
  EXPECT_EQ(sentByBody()[body("down")], 1);
  EXPECT_EQ(Slurp(stateDir() + "/watch.mark"), oldMark) << "the disk was never written";
}

// On that disk a record waiting for redelivery cannot be written down: it
// waits in memory only, so the mark must not pass it. The stop writes no
// mark, and the next start catches the record up from the old one and
// sends it (here once the station's key is right again).
TEST_F(KeptStateE2E, ReadOnlyStateDiskLosesNoWaitingRecordAtARestart) {
  writeMark(std::chrono::system_clock::now() - 10min);
  run_.box.MountReadOnly("/var/lib/tavo-connect");
  apiUp();
  std::atomic<bool> keyRight{false};
  api_->SetHandler([&keyRight](const RecordedRequest&) {
    return keyRight ? Reply::With(200, "ok") : Reply::With(401, "unknown key");
  });
  auto first = run_.Start();
  WriteFile(json("waiting"), record("waiting"));
  ASSERT_TRUE(DaemonRun::WaitCount(*first, "msg=\"Queued for redelivery\"", 1, 20s))
      << first->Output();
  stop(*first);
  EXPECT_THAT(first->Output(), HasSubstr("level=ERROR msg=\"Failed to write redelivery state\""));
  EXPECT_FALSE(fs::exists(run_.box.RunFile("tavo-connect/watch.mark")))
      << "no mark past a record known to that run only";
  keyRight = true;
  auto second = run_.Start();
  ASSERT_TRUE(DaemonRun::WaitCount(*second, "status=uploaded", 1, 20s)) << second->Output();
  stop(*second);
  EXPECT_EQ(sentByBody()[body("waiting")], 2);  // refused, then taken
}

// A directory in the mark's place is set aside once: the next start reads
// the mark written after it and lists nothing since boot.
TEST_F(KeptStateE2E, DirectoryInTheMarksPlaceIsSetAsideOnce) {
  makeStateDir();
  fs::create_directories(stateDir() + "/watch.mark/inside");
  WriteFile(json("old"), record("old"));
  apiUp();
  auto first = run_.Start();
  ASSERT_TRUE(api_->WaitForRequests(1, 20s)) << first->Output();  // changed since boot
  std::this_thread::sleep_for(2500ms);
  stop(*first);
  EXPECT_THAT(first->Output(), HasSubstr("msg=\"Watch mark unreadable"));
  EXPECT_TRUE(fs::is_regular_file(stateDir() + "/watch.mark"));
  auto second = run_.Start();
  ASSERT_TRUE(second->WaitForOutput(kCatchingUp, 10s)) << second->Output();
  std::this_thread::sleep_for(2500ms);
  stop(*second);
  EXPECT_EQ(api_->Requests().size(), 1u);
  EXPECT_THAT(second->Output(), Not(HasSubstr("Watch mark unreadable")));
  EXPECT_THAT(second->Output(), HasSubstr(" files=0\n"));
}

// A redelivery log whose last line is huge and torn (no line feed) costs no
// more memory than a line an entry can give; the entries before it arrive.
TEST_F(KeptStateE2E, HugeTornTailCostsBoundedMemory) {
  const std::string data = record("before the tail");
  WriteFile(json("kept"), data);
  writeList({entry(1, json("kept"), json("kept"), 1798923458)});
  {
    std::ofstream out(stateDir() + "/redelivery.log", std::ios::app | std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 96; ++i) out << block;
  }
  apiUp();
  auto proc = run_.Start();
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", 1, 20s)) << proc->Output();
  const long peak = PeakRssKiB(proc->pid());
  stop(*proc);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 48 * 1024) << "KiB";
  EXPECT_EQ(sentByBody()[body("before the tail")], 1);
  EXPECT_FALSE(fs::exists(stateDir() + "/redelivery.log"));  // the list is empty
}

// A writer puts out about six records a second while the daemon is
// restarted with SIGTERM: every record arrives once, whether it was sent
// before a stop, was still settling at it, or was written in between.
TEST_F(KeptStateE2E, OrderlyRestartsDuringAStreamSendNothingTwice) {
  apiUp();
  // Started once the first start watches: what was there before it is left
  // alone by rule.
  auto proc = run_.Start();
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (writing) {
      const int n = written.load();
      WriteFile(json("v-" + std::to_string(n)), record("v " + std::to_string(n)));
      written = n + 1;
      std::this_thread::sleep_for(160ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    if (round > 0) proc = run_.Start();
    // Long enough for what a start catches up to be sent before the stop on
    // a loaded machine: a request cut off by the stop after the API took it
    // is sent again, as it must be.
    std::this_thread::sleep_for(round == 0 ? 1500ms : 5000ms);
    stop(*proc);
  }
  writing = false;
  writer.join();
  auto last = run_.Start();
  EXPECT_TRUE(api_->WaitForRequests(static_cast<size_t>(written.load()), 20s))
      << api_->Requests().size() << " of " << written.load();
  std::this_thread::sleep_for(2500ms);
  stop(*last);
  auto sent = sentByBody();
  std::vector<std::string> twice, missing;
  for (int i = 0; i < written.load(); ++i) {
    const int n = sent[body("v " + std::to_string(i))];
    if (n > 1) twice.push_back(std::to_string(i));
    if (n == 0) missing.push_back(std::to_string(i));
  }
  EXPECT_THAT(twice, ::testing::IsEmpty()) << "of " << written.load();
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "of " << written.load();
}

// A stop soon after the very first start: what was written between the
// two runs is caught up (the first start's mark lies no later than its own
// start on a file system that stamps exactly).
TEST_F(KeptStateE2E, RestartRightAfterTheFirstStartCatchesUpTheGap) {
  apiUp();
  auto first = run_.Start();
  stop(*first);
  WriteFile(json("gap"), record("gap"));
  auto second = run_.Start();
  ASSERT_TRUE(api_->WaitForRequests(1, 20s)) << second->Output();
  stop(*second);
  EXPECT_EQ(sentByBody()[body("gap")], 1);
}

}  // namespace
}  // namespace tavo::testing
