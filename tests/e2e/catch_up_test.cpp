// Records written while no daemon watched (a restart, an update, a crash, a
// reboot) are sent when it watches again: the daemon keeps a watch mark in
// its state directory and, at start, lists what changed since. A device on
// which the daemon never ran leaves its old files alone.
// The real executable in a sandbox, real inotify, a local HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
const std::string kSinceRe =
    "since=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

std::string record(const std::string& title) { return "{\"caseheadword\":\"" + title + "\"}"; }
std::string body(const std::string& title) { return "{\"incidentTitle\":\"" + title + "\"}"; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CatchUpE2E : public ::testing::Test {
 protected:
  void SetUp() override { run_.Configure(api_->Url()); }

  std::string stateDir() const { return run_.box.VarLibFile("tavo-connect"); }
  std::string markPath() const { return stateDir() + "/watch.mark"; }
  std::string json(const std::string& name) const { return run_.jsonDir + "/" + name + ".json"; }
  // Requests whose body is `title`'s record.
  int sent(const std::string& title) const {
    int n = 0;
    for (const auto& r : api_->Requests()) n += r.body == body(title) ? 1 : 0;
    return n;
  }
  // Waits (bounded) until `n` requests in all arrived, then a debounce and
  // more, so that a file sent twice would show.
  void settle(std::size_t n) {
    EXPECT_TRUE(api_->WaitForRequests(n, 30s)) << api_->Requests().size() << " of " << n;
    std::this_thread::sleep_for(3500ms);
  }
  void stop(SandboxProcess& proc, int sig = SIGTERM) {
    RunResult r = DaemonRun::Stop(proc, sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(r.status, 0) << proc.Output();
    }
  }

  DaemonRun run_;
  std::unique_ptr<TestHttpServer> api_ = std::make_unique<TestHttpServer>(false, 240s);
};

// An orderly restart: what was written, rewritten or moved in between is
// sent once each, with one record that says how many; nothing sent before
// is sent again, and a temporary name is not sent.
TEST_F(CatchUpE2E, OrderlyRestartSendsWhatWasWrittenInTheGap) {
  const std::string outside = run_.box.Work("outside.json");
  WriteFile(outside, record("moved in"));  // written long before it is moved in
  auto first = run_.Start();
  WriteFile(json("sent"), record("sent"));
  settle(1);
  stop(*first);
  struct stat st {};
  ASSERT_EQ(stat(markPath().c_str(), &st), 0) << "no watch mark after the orderly stop";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(json("gap-1"), record("gap 1"));
  WriteFile(json("gap-2"), record("gap 2"));
  WriteFile(json("sent"), record("sent again"));
  WriteFile(json("gap-3") + ".part", record("part"));
  WriteFile(run_.pdfDir + "/INC-7_scan.pdf", "%PDF-1.4 gap");
  fs::rename(outside, json("moved"));

  auto second = run_.Start();
  settle(6);
  EXPECT_EQ(api_->Requests().size(), 6u);
  for (const char* t : {"sent", "gap 1", "gap 2", "sent again", "moved in"})
    EXPECT_EQ(sent(t), 1) << t;
  stop(*second);
  const std::string out = second->Output();
  EXPECT_THAT(out, ::testing::ContainsRegex("level=INFO " + std::string(kCatchingUp) + " " +
                                            kSinceRe + " files=5\n"));
  EXPECT_LT(out.find("msg=\"File watcher started\""), out.find(kCatchingUp));
  EXPECT_THAT(first->Output(), Not(HasSubstr(kCatchingUp)));  // its first start
}

// After SIGKILL (a crash, a power cut) the mark is the last one written:
// what was written after the crash arrives, and what arrived in the last
// minute before it may arrive once more.
TEST_F(CatchUpE2E, AfterSigkillWhatWasWrittenSinceArrives) {
  auto first = run_.Start();
  WriteFile(json("before"), record("before"));
  settle(1);
  stop(*first, SIGKILL);
  WriteFile(json("after"), record("after crash"));
  auto second = run_.Start();
  ASSERT_TRUE(second->WaitForOutput(kCatchingUp, 20s)) << second->Output();
  settle(2);
  EXPECT_EQ(sent("after crash"), 1);
  EXPECT_LE(sent("before"), 2);
  stop(*second);
}

// The first start on a device leaves the files already there alone, and so
// does every later start: they were there before the daemon first watched.
TEST_F(CatchUpE2E, FirstStartLeavesOldFilesAloneAndSoDoLaterStarts) {
  WriteFile(json("old"), record("old"));
  WriteFile(run_.pdfDir + "/INC-1_old.pdf", "%PDF-1.4 old");
  std::this_thread::sleep_for(100ms);  // their change lies before the start
  auto first = run_.Start();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !fs::exists(markPath()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(markPath())) << "the first start writes a mark";
  WriteFile(json("new"), record("new"));
  settle(1);
  stop(*first);
  EXPECT_THAT(first->Output(), Not(HasSubstr(kCatchingUp)));
  auto second = run_.Start();
  ASSERT_TRUE(second->WaitForOutput(kCatchingUp, 20s)) << second->Output();
  std::this_thread::sleep_for(3500ms);
  stop(*second);
  EXPECT_THAT(second->Output(), HasSubstr(std::string(kCatchingUp) + " since="));
  EXPECT_THAT(second->Output(), HasSubstr(" files=0\n"));
  ASSERT_EQ(api_->Requests().size(), 1u);
  EXPECT_EQ(sent("new"), 1);
}

// A mark ahead of the clock (the clock was set back; a Pi may boot with an
// old time until NTP answers): a WARN says so, the files changed since this
// boot are caught up, and the mark is replaced.
TEST_F(CatchUpE2E, MarkInTheFutureCatchesUpSinceBoot) {
  fs::create_directories(stateDir());
  fs::permissions(stateDir(), fs::perms::owner_all);
  const std::string future = state::WatchMarkText(std::chrono::system_clock::now() + 24h);
  WriteFile(markPath(), future);
  chmod(markPath().c_str(), 0600);
  WriteFile(json("gap"), record("gap"));
  auto proc = run_.Start();
  settle(1);
  stop(*proc);
  EXPECT_EQ(sent("gap"), 1);
  const std::string out = proc->Output();
  EXPECT_THAT(out,
              ::testing::ContainsRegex(
                  "level=WARN msg=\"Watch mark is in the future \\(clock set back\\), catching "
                  "up on files changed since boot\" mark=[^ ]+ now=[^ ]+\n"));
  // The boot's moment, as the kernel tells it.
  std::ifstream stat("/proc/stat");
  long btime = 0;
  for (std::string key; stat >> key;) {
    if (key == "btime") stat >> btime;
  }
  ASSERT_GT(btime, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(std::string(kCatchingUp) + " (" + kSinceRe + ") files=1\n")))
      << out;
  std::tm tm{};
  ASSERT_NE(strptime(m[1].str().c_str() + 6, "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;
  EXPECT_NEAR(static_cast<double>(mktime(&tm)), static_cast<double>(btime), 2.0);
  EXPECT_NE(readAll(markPath()), future);
}

// A state directory that cannot be used: a WARN at start, the daemon runs
// and sends what changes, but nothing is caught up (not even with a mark
// in a directory it does not trust) and nothing more is said of the mark.
TEST_F(CatchUpE2E, UnusableStateDirectoryWarnsAndRunsWithoutCatchUp) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& mark)> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a file where the directory goes",
       [](const std::string& dir, const std::string&) { WriteFile(dir, "not a directory"); },
       "error=\"open /var/lib/tavo-connect: not a directory\""},
      {"a directory of another user with a mark",
       [](const std::string& dir, const std::string& mark) {
         fs::create_directories(dir);
         WriteFile(mark, state::WatchMarkText(std::chrono::system_clock::now() - 1h));
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       },
       "error=\"/var/lib/tavo-connect: owned by uid 65534, not 0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRun run;
    TestHttpServer api(false, 120s);
    run.Configure(api.Url());
    const std::string dir = run.box.VarLibFile("tavo-connect");
    c.make(dir, dir + "/watch.mark");
    WriteFile(run.jsonDir + "/gap.json", record("gap"));
    auto proc = run.Start();
    WriteFile(run.jsonDir + "/live.json", record("live"));
    ASSERT_TRUE(api.WaitForRequests(1, 20s)) << proc->Output();
    std::this_thread::sleep_for(3500ms);
    RunResult r = DaemonRun::Stop(*proc, SIGTERM);
    EXPECT_EQ(r.status, 0);
    const std::string out = proc->Output();
    EXPECT_THAT(out,
                HasSubstr("level=WARN msg=\"Watch mark unavailable, files changed while not "
                          "watching are not caught up\" file=/var/lib/tavo-connect/watch.mark " +
                          std::string(c.error) + "\n"));
    EXPECT_THAT(out, Not(HasSubstr(kCatchingUp)));
    EXPECT_THAT(out, Not(HasSubstr("Failed to write watch mark")));
    ASSERT_EQ(api.Requests().size(), 1u);
    EXPECT_EQ(api.Requests()[0].body, body("live"));
  }
}

// A file still settling at SIGTERM ("Pending file not uploaded") is sent
// after the next start.
TEST_F(CatchUpE2E, FileStillSettlingAtSigtermIsSentAfterTheNextStart) {
  auto first = run_.Start();
  WriteFile(json("settling"), record("settling"));
  std::this_thread::sleep_for(300ms);  // read, well inside the debounce delay
  stop(*first);
  ASSERT_THAT(first->Output(),
              HasSubstr("msg=\"Pending file not uploaded\" file=" + json("settling")));
  EXPECT_TRUE(api_->Requests().empty());
  auto second = run_.Start();
  settle(1);
  stop(*second);
  EXPECT_EQ(sent("settling"), 1);
  EXPECT_THAT(second->Output(), HasSubstr(" files=1\n"));
}

// A record waiting for redelivery that was written again while the daemon
// was down is sent once, as its newer version.
TEST_F(CatchUpE2E, RecordWaitingForRedeliveryAndRewrittenIsSentOnceAsNewer) {
  const int port = api_->Port();
  api_.reset();  // the API is away
  auto first = run_.Start();
  WriteFile(json("waiting"), record("v1"));
  ASSERT_TRUE(first->WaitForOutput(
      "msg=\"Upload attempt failed\" file=" + json("waiting") + " attempt=1", 20s))
      << first->Output();
  const std::string state = stateDir() + "/redelivery.log";
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !fs::exists(state) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(state));
  stop(*first);
  WriteFile(json("waiting"), record("v2"));
  api_ = std::make_unique<TestHttpServer>(false, 240s, port);
  auto second = run_.Start();
  settle(1);
  stop(*second);
  EXPECT_EQ(sent("v2"), 1);
  EXPECT_EQ(sent("v1"), 0);
  EXPECT_EQ(api_->Requests().size(), 1u);
}

}  // namespace
}  // namespace tavo::testing
