// After an outage of the API every record that failed for lack of an answer
// arrives by itself: when the API answers again, after a stop, a crash or a
// power cut (SIGKILL) of the daemon, from the quarantine copy when the
// original is gone, and never an older version after a newer one. What the
// API refused is never sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_run.h"
#include "support/multipart_form.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The daemon's records about `file`, without their time, in order.
std::vector<std::string> recordsAbout(const std::string& out, const std::string& file) {
  std::vector<std::string> lines;
  const std::string attr = " file=" + file;
  for (const auto& l : LogRecords(out)) {
    size_t at = l.find(attr);
    if (at == std::string::npos) continue;
    size_t after = at + attr.size();
    if (after == l.size() || l[after] == ' ') lines.push_back(l);
  }
  return lines;
}

class RedeliveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLocalPort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    run_.Configure(url_);
  }
  // The API comes back on its port.
  void apiBack() { api_ = std::make_unique<TestHttpServer>(false, 240s, port_); }
  std::string statePath() const { return run_.box.VarLibFile("tavo-connect/redelivery.log"); }
  std::string record(const std::string& title) { return "{\"caseheadword\":\"" + title + "\"}"; }
  std::string body(const std::string& title) { return "{\"incidentTitle\":\"" + title + "\"}"; }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& r : api_->Requests()) out.push_back(r.body);
    return out;
  }

  int port_ = 0;
  std::string url_;
  DaemonRun run_;
  std::unique_ptr<TestHttpServer> api_;
};

// Records that failed while the API was down arrive once it answers again:
// the original when it is there, its quarantine copy's bytes under the
// original's name when it is gone, and a record whose file and copy are both
// gone is dropped with a record that says why.
TEST_F(RedeliveryE2E, AfterTheOutageEveryRecordArrivesByItself) {
  auto proc = run_.Start();
  const std::string kept = run_.jsonDir + "/kept.json";
  const std::string gone = run_.jsonDir + "/gone.json";
  const std::string lost = run_.jsonDir + "/lost.json";
  const std::string pdf = run_.pdfDir + "/ABC-123_report.pdf";
  WriteFile(kept, record("kept"));
  WriteFile(gone, record("gone"));
  WriteFile(lost, record("lost"));
  WriteFile(pdf, "%PDF-1.4 report");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", 4, 60s))
      << proc->Output();
  // Written down, never copied: one line per failure and one per end (with
  // the file's stamp).
  struct stat st {};
  ASSERT_EQ(stat(run_.box.VarLibFile("tavo-connect").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_LT(fs::file_size(statePath()), 4 * 220u);
  auto copies = filesIn(run_.quarantine);
  ASSERT_EQ(copies.size(), 4u);
  fs::remove(gone);
  fs::remove(lost);
  fs::remove(pdf);
  for (const auto& c : copies) {
    if (c.rfind("lost_", 0) == 0) fs::remove(run_.quarantine + "/" + c);
  }
  apiBack();
  // A new record that goes through ends the wait at once.
  WriteFile(run_.jsonDir + "/fresh.json", record("fresh"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", 3, 30s)) << proc->Output();
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivery dropped\"", 1, 10s)) << proc->Output();
  const std::string out = proc->Output();
  auto k = recordsAbout(out, kept);
  auto queued =
      std::find(k.begin(), k.end(), "level=INFO msg=\"Queued for redelivery\" file=" + kept);
  ASSERT_TRUE(queued != k.end() && queued - k.begin() >= 7) << out;
  k.erase(queued + 1, k.end());
  EXPECT_THAT(k[k.size() - 3],
              HasSubstr("level=ERROR msg=\"Failed to upload file after multiple retries\" file=" +
                        kept + " error="))
      << out;
  EXPECT_THAT(k[k.size() - 2], HasSubstr("msg=\"Copied failed file to quarantine\" file=" + kept));
  EXPECT_EQ(k.back(), "level=INFO msg=\"Queued for redelivery\" file=" + kept);
  EXPECT_THAT(out, ::testing::ContainsRegex("msg=\"Redelivered file\" file=" + kept +
                                            " waited=[0-9]+ status=uploaded\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("msg=\"Redelivered file\" file=" + gone +
                                            " waited=[0-9]+ status=uploaded\n"));
  EXPECT_THAT(out, HasSubstr("level=INFO msg=\"Redelivery dropped\" file=" + lost +
                             " reason=\"the file and its copy are gone or hold other bytes\"\n"));
  auto got = titles();
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(body("fresh"), body("kept"), body("gone"),
                                                   ::testing::StartsWith("--")));
  // The PDF's form carries the original's name, not the copy's.
  for (const auto& r : api_->Requests()) {
    if (r.path != "/api/incident/pdf") continue;
    std::string b = BoundaryOf(r.Header("Content-Type"));
    EXPECT_EQ(r.body, ExpectedForm(b, "ABC 123", "ABC-123_report.pdf", "%PDF-1.4 report"));
  }
  // The copies of what arrived go (just after their record); the list is
  // empty and so removed.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !filesIn(run_.quarantine).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(filesIn(run_.quarantine).empty())
      << ::testing::PrintToString(filesIn(run_.quarantine));
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
}

// A record written down at its first failure survives the end of the
// daemon, orderly or not, and is sent after the next start.
TEST_F(RedeliveryE2E, ARecordWaitingAtAStopOrPowerCutIsSentAfterTheNextStart) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string name = sig == SIGTERM ? "stopped" : "killed";
    const std::string path = run_.jsonDir + "/" + name + ".json";
    api_.reset();
    auto proc = run_.Start();
    WriteFile(path, record(name));
    ASSERT_TRUE(
        proc->WaitForOutput("msg=\"Upload attempt failed\" file=" + path + " attempt=1", 20s))
        << proc->Output();
    // Its five attempts are not over: no line of it is waiting yet, but
    // the record is written down (by the thread that writes the file).
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !fs::exists(statePath()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(statePath()));
    auto r = DaemonRun::Stop(*proc, sig);
    if (sig == SIGTERM) {
      EXPECT_THAT(proc->Output(),
                  HasSubstr("msg=\"Upload cancelled during backoff\" file=" + path));
      EXPECT_THAT(proc->Output(), Not(HasSubstr("Pending file not uploaded")));
    }
    apiBack();
    auto again = run_.Start();
    ASSERT_TRUE(again->WaitForOutput("msg=\"Redelivered file\" file=" + path, 20s))
        << again->Output();
    EXPECT_EQ(titles(), std::vector<std::string>{body(name)});
    EXPECT_EQ(DaemonRun::Stop(*again, SIGTERM).status, 0);
    EXPECT_FALSE(fs::exists(statePath()));
  }
}

// What the API refused waits for a person in quarantine and is never sent
// again; a record that failed for lack of an answer and is refused when it
// is sent again ends the same way.
TEST_F(RedeliveryE2E, RefusedRecordsAreNeverSentAgain) {
  apiBack();
  api_->SetHandler([](const RecordedRequest& q) {
    return q.body.find("bad") != std::string::npos ? Reply::With(400, "no") : Reply::With(201);
  });
  auto proc = run_.Start();
  const std::string refused = run_.jsonDir + "/refused.json";
  WriteFile(refused, record("bad now"));
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Server rejected upload, no retry\" file=" + refused, 20s));
  EXPECT_FALSE(fs::exists(statePath()));
  // Down, then back refusing the next one.
  api_.reset();
  const std::string later = run_.jsonDir + "/later.json";
  WriteFile(later, record("bad later"));
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Queued for redelivery\" file=" + later, 60s))
      << proc->Output();
  apiBack();
  api_->SetHandler([](const RecordedRequest& q) {
    return q.body.find("bad") != std::string::npos ? Reply::With(400, "no") : Reply::With(201);
  });
  WriteFile(run_.jsonDir + "/fresh.json", record("fresh"));
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Redelivery dropped\" file=" + later, 30s))
      << proc->Output();
  auto about = recordsAbout(proc->Output(), later);
  ASSERT_GE(about.size(), 3u);
  EXPECT_EQ(about[about.size() - 3], "level=INFO msg=\"Queued for redelivery\" file=" + later);
  EXPECT_EQ(about[about.size() - 2], "level=ERROR msg=\"Server rejected upload, no retry\" file=" +
                                         later + " http_status=400 body=no status=failed");
  EXPECT_EQ(about.back(), "level=INFO msg=\"Redelivery dropped\" file=" + later +
                              " reason=\"refused with status 400\"");
  EXPECT_EQ(filesIn(run_.quarantine).size(), 2u);  // both copies stay
  EXPECT_EQ(titles(), (std::vector<std::string>{body("fresh"), body("bad later")}));
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
  // The first refusal was never tried again (it went to a server gone since).
  EXPECT_EQ(proc->CountOutput("msg=\"Server rejected upload, no retry\" file=" + refused), 1);
  EXPECT_THAT(proc->Output(), Not(HasSubstr("Queued for redelivery\" file=" + refused)));
}

// A record written again during the outage: the newer version goes, the
// older one is dropped and never sent after it.
TEST_F(RedeliveryE2E, ANewerVersionWrittenDuringTheOutageWinsAndTheOlderIsDropped) {
  auto proc = run_.Start();
  const std::string path = run_.jsonDir + "/incident.json";
  WriteFile(path, record("v1"));
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Queued for redelivery\" file=" + path, 60s))
      << proc->Output();
  WriteFile(path, record("v2"));
  ASSERT_TRUE(proc->WaitForOutput(
      "msg=\"Redelivery dropped\" file=" + path + " reason=\"superseded by a newer version\"", 20s))
      << proc->Output();
  apiBack();
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Upload finished\" file=" + path, 40s)) << proc->Output();
  EXPECT_EQ(titles(), std::vector<std::string>{body("v2")});
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
  EXPECT_EQ(titles(), std::vector<std::string>{body("v2")});
  EXPECT_FALSE(fs::exists(statePath()));
}

// A state file that cannot be read is set aside, and the daemon runs;
// steady running without failures writes nothing there.
TEST_F(RedeliveryE2E, UnreadableStateIsSetAsideAndNothingIsWrittenWithoutFailures) {
  fs::create_directories(run_.box.VarLibFile("tavo-connect"));
  WriteFile(statePath(), "not a state file\n");
  apiBack();
  auto proc = run_.Start();
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Redelivery state unreadable, set aside\"", 10s))
      << proc->Output();
  EXPECT_THAT(proc->Output(),
              HasSubstr("level=ERROR msg=\"Redelivery state unreadable, set aside\" file=" +
                        std::string("/var/lib/tavo-connect/redelivery.log") +
                        " dest=/var/lib/tavo-connect/redelivery.log.unreadable-"));
  EXPECT_FALSE(fs::exists(statePath()));
  for (int i = 0; i < 5; ++i)
    WriteFile(run_.jsonDir + "/ok" + std::to_string(i) + ".json", record("ok"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "status=uploaded", 5, 20s)) << proc->Output();
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
  EXPECT_FALSE(fs::exists(statePath()));
  // The daemon's lock, the file set aside and the watch mark; no list.
  auto left = filesIn(run_.box.VarLibFile("tavo-connect"));
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], "daemon.lock");
  EXPECT_EQ(left[1].rfind("redelivery.log.unreadable-", 0), 0u);
  EXPECT_EQ(left[2], "watch.mark");
}

// Records written again while the daemon was stopped wedge nothing: one
// now invalid goes to the watch as the change it is (its own upload fails
// with its own records) instead of being tried every round, another newer
// version is sent once settled, as itself, and the record that still holds
// its failed bytes is redelivered at once.
TEST_F(RedeliveryE2E, RecordsWrittenAgainWhileStoppedHoldNothingBackAndGoAsTheirNewerVersion) {
  const std::string bad = run_.jsonDir + "/r1.json";
  const std::string kept = run_.jsonDir + "/r2.json";
  const std::string newer = run_.jsonDir + "/r3.json";
  {
    auto proc = run_.Start();
    for (const auto& p : {bad, kept, newer}) WriteFile(p, record(fs::path(p).stem().string()));
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", 3, 60s))
        << proc->Output();
    EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
  }
  WriteFile(bad, "{\"caseheadword\": ");
  WriteFile(newer, record("r3 v2"));
  apiBack();
  auto proc = run_.Start();
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Redelivered file\" file=" + kept, 20s)) << proc->Output();
  ASSERT_TRUE(proc->WaitForOutput("msg=\"Upload finished\" file=" + newer, 30s)) << proc->Output();
  ASSERT_TRUE(
      proc->WaitForOutput("msg=\"Failed to upload file after multiple retries\" file=" + bad, 60s))
      << proc->Output();
  for (const auto& p : {bad, newer}) {
    EXPECT_THAT(proc->Output(), HasSubstr("msg=\"Redelivery dropped\" file=" + p +
                                          " reason=\"superseded by a newer version\""));
  }
  EXPECT_THAT(proc->Output(), HasSubstr("error=\"invalid JSON in r1.json: "));
  EXPECT_EQ(proc->CountOutput("msg=\"Redelivery attempt failed\""), 0) << proc->Output();
  auto got = titles();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{body("r2"), body("r3 v2")}));
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
  EXPECT_FALSE(fs::exists(statePath()));
}

// A state file system that fills up during an outage: one ERROR for the
// spell, no temporary file per change, the list kept in memory; once the
// API answers every record arrives once, and the file goes when the list
// drains, also while the disk is still full.
TEST_F(RedeliveryE2E, AFullStateDiskLosesNothingAndLeavesNoStaleFile) {
  fs::create_directories(run_.box.VarLibFile("tavo-connect"));
  run_.box.MountTmpfs("/var/lib/tavo-connect", 16 * 1024);
  auto proc = run_.Start();
  const std::string state = "/proc/" + std::to_string(proc->pid()) + "/root/var/lib/tavo-connect";
  constexpr int kRecords = 120;
  for (int i = 0; i < kRecords; ++i) {
    WriteFile(run_.jsonDir + "/incident-with-a-long-name-" + std::to_string(i) + ".json",
              record("n" + std::to_string(i)));
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", kRecords, 90s));
  EXPECT_EQ(proc->CountOutput("msg=\"Failed to write redelivery state\""), 1);
  EXPECT_EQ(proc->CountOutput("msg=\"Failed to write redelivery state\" "
                              "file=/var/lib/tavo-connect/redelivery.log "
                              "error=\"write /var/lib/tavo-connect/redelivery.log: "
                              "no space left on device\" unsaved="),
            1);
  for (const auto& e : fs::directory_iterator(state)) {  // no temporary file left
    EXPECT_THAT(e.path().filename().string(),
                ::testing::AnyOf("daemon.lock", "redelivery.log", "watch.mark"));
  }
  apiBack();
  WriteFile(run_.jsonDir + "/fresh.json", record("fresh"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", kRecords, 60s));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       fs::exists(state + "/redelivery.log") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(state + "/redelivery.log"));
  EXPECT_EQ(proc->CountOutput("msg=\"Redelivery state written again\""), 1);
  auto got = titles();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a record sent twice";
  EXPECT_EQ(got.size(), static_cast<size_t>(kRecords + 1));
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
}

}  // namespace
}  // namespace tavo::testing
