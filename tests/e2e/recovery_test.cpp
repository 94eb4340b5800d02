// The daemon loses nothing without saying so: after the kernel's event
// queue overflowed it lists its directories again and uploads what changed,
// each file once; at shutdown every file still settling gets a record.
// The real executable in a sandbox, real inotify, a local HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_run.h"
#include "support/http_server.h"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kShutdown =
    "level=INFO msg=\"Shutdown signal received. Gracefully shutting down...\"";
constexpr const char* kFinished = "level=INFO msg=\"All uploads finished. Exiting.\"";

// A small incident record, distinct for each `n`.
std::string incident(const std::string& n) {
  return "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand " + n +
         "\",\"casetime\":\"2024-01-31T14:25:01+01:00\"}";
}

// Whether process `pid` is stopped by a signal (state T in /proc).
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'T';
}

class RecoveryE2E : public ::testing::Test {
 protected:
  std::unique_ptr<SandboxProcess> Start(const std::string& pdfDir) {
    run_.Configure(server_.Url(), jsonDir_, pdfDir);
    return run_.Start();
  }

  DaemonRun run_;
  TestHttpServer server_{false, std::chrono::seconds(240)};
  const std::string& jsonDir_ = run_.jsonDir;
  const std::string& pdfDir_ = run_.pdfDir;
};

// The daemon is stopped while files arrive and the kernel's queue overflows
// (a flood of attribute changes fills it; the files after it lose every
// event). Once it runs again, every file that changed since the start is
// uploaded exactly once, and a file that was there before the start is not.
TEST_F(RecoveryE2E, QueueOverflowWhileStoppedLosesNoFile) {
  const std::string present = jsonDir_ + "/present.json";
  WriteFile(present, incident("present"));
  std::this_thread::sleep_for(50ms);  // its status change lies before the start
  auto proc = Start(pdfDir_);
  WriteFile(jsonDir_ + "/early.json", incident("early"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=uploaded\n", 1)) << proc->Output();

  proc->Signal(SIGSTOP);
  for (auto end = Clock::now() + 10s; !stopped(proc->pid()) && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopped(proc->pid()));
  std::vector<std::string> want;  // every file that must arrive, once
  for (int i = 0; i < 50; ++i) {  // queued before the overflow
    want.push_back(jsonDir_ + "/queued-" + std::to_string(i) + ".json");
    WriteFile(want.back(), incident("queued " + std::to_string(i)));
  }
  const std::string p = jsonDir_ + "/noise-p", q = jsonDir_ + "/noise-q";
  WriteFile(p, "");
  WriteFile(q, "");
  int limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  for (int i = 0; i < limit; ++i) chmod((i % 2 ? p : q).c_str(), 0600 + (i % 2));
  for (int i = 0; i < 100; ++i) {  // every event of these is lost
    want.push_back(jsonDir_ + "/lost-" + std::to_string(i) + ".json");
    WriteFile(want.back(), incident("lost " + std::to_string(i)));
    WriteFile(jsonDir_ + "/lost-" + std::to_string(i) + ".json.tmp", incident("tmp"));
  }
  for (int i = 0; i < 10; ++i) {
    want.push_back(pdfDir_ + "/INC-" + std::to_string(i) + ".pdf");
    WriteFile(want.back(), "%PDF-1.4 " + std::to_string(i));
  }
  WriteFile(jsonDir_ + "/early.json", incident("early, changed"));
  proc->Signal(SIGCONT);

  const int total = 1 + static_cast<int>(want.size()) + 1;  // early.json twice
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=uploaded\n", total, 120s))
      << proc->CountOutput(" status=uploaded\n") << " of " << total;
  std::this_thread::sleep_for(3s);  // longer than the debounce: room for a repeat
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(total));
  for (const auto& f : want) {
    EXPECT_EQ(proc->CountOutput(" file=" + f + " status=uploaded\n"), 1) << f;
  }
  EXPECT_EQ(proc->CountOutput(" file=" + jsonDir_ + "/early.json status=uploaded\n"), 2);
  EXPECT_EQ(proc->CountOutput("file=" + present), 0);

  proc->Signal(SIGTERM);
  RunResult r = proc->Wait(30s);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> recs = LogRecords(proc->Output());
  auto at = [&](const std::string& rec) {
    return std::find(recs.begin(), recs.end(), rec) - recs.begin();
  };
  const std::string rescanning =
      "level=INFO msg=\"Rescanning watched directory after lost events\" dir=";
  auto error =
      at("level=ERROR msg=\"Watcher error\" error=\"inotify event queue overflowed: events were "
         "lost\"");
  EXPECT_LT(error, at(rescanning + jsonDir_));
  EXPECT_LT(at(rescanning + jsonDir_), at(rescanning + pdfDir_));
  EXPECT_LT(at(rescanning + pdfDir_), static_cast<long>(recs.size()));
  EXPECT_EQ(proc->CountOutput("msg=\"Watcher error\""), 1);
  EXPECT_EQ(proc->CountOutput("msg=\"Rescanning watched directory after lost events\""), 2);
  EXPECT_EQ(recs.back(), kFinished);
}

// SIGTERM while files are still settling: each that would have been
// uploaded gets one WARN record, after the shutdown record and before the
// last; a file that settled in time was looked at instead. Temporary names
// the extension filter drops get no record.
TEST_F(RecoveryE2E, SigtermWithFilesStillSettlingNamesEachOnce) {
  auto proc = Start("");
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(jsonDir_ + "/settling-" + std::to_string(i) + ".json");
    WriteFile(files.back(), incident(std::to_string(i)));
    WriteFile(jsonDir_ + "/settling-" + std::to_string(i) + ".json.part", "{");
  }
  std::this_thread::sleep_for(500ms);  // read, but well inside the debounce delay
  proc->Signal(SIGTERM);
  RunResult r = proc->Wait(30s);
  EXPECT_EQ(r.status, 0) << proc->Output();

  std::vector<std::string> recs = LogRecords(proc->Output());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back(), kFinished);
  auto shutdown = std::find(recs.begin(), recs.end(), kShutdown);
  ASSERT_NE(shutdown, recs.end());
  const std::string warn = "level=WARN msg=\"Pending file not uploaded\" file=";
  int warned = 0;
  for (auto it = recs.begin(); it != recs.end(); ++it) {
    if (it->rfind(warn, 0) != 0) continue;
    ++warned;
    EXPECT_GT(it, shutdown);
    EXPECT_THAT(*it, ::testing::EndsWith(".json reason=\"context canceled\" status=cancelled"));
  }
  EXPECT_GE(warned, 1);
  for (const auto& f : files) {
    int pending = proc->CountOutput(warn + f + " reason=");
    int looked = proc->CountOutput("msg=\"Debouncer: File event triggered\" file=" + f + "\n");
    EXPECT_EQ(pending + looked, 1) << f;
  }
  EXPECT_EQ(proc->CountOutput(".json.part reason="), 0);
}

// A file written just before SIGTERM, its events still waiting in the
// kernel (the daemon is held stopped meanwhile, so it cannot have read
// them), is named like every other file still settling, in both
// directories; a temporary name gets no record and nothing is sent.
TEST_F(RecoveryE2E, FileWrittenJustBeforeSigtermIsNamed) {
  auto proc = Start(pdfDir_);
  proc->Signal(SIGSTOP);
  for (auto end = Clock::now() + 10s; !stopped(proc->pid()) && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped(proc->pid()));
  const std::string json = jsonDir_ + "/last-minute.json";
  const std::string pdf = pdfDir_ + "/INC-9_scan.pdf";
  WriteFile(json, incident("late"));
  WriteFile(pdf, "%PDF-1.4 late");
  WriteFile(jsonDir_ + "/last-minute.json.part", "{");
  proc->Signal(SIGTERM);
  proc->Signal(SIGCONT);
  RunResult r = proc->Wait(30s);
  EXPECT_EQ(r.status, 0) << proc->Output();

  std::vector<std::string> recs = LogRecords(proc->Output());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back(), kFinished);
  auto shutdown = std::find(recs.begin(), recs.end(), kShutdown);
  ASSERT_NE(shutdown, recs.end()) << proc->Output();
  for (const auto& f : {json, pdf}) {
    auto warn = std::find(recs.begin(), recs.end(),
                          "level=WARN msg=\"Pending file not uploaded\" file=" + f +
                              " reason=\"context canceled\" status=cancelled");
    ASSERT_NE(warn, recs.end()) << proc->Output();
    EXPECT_GT(warn, shutdown);
  }
  EXPECT_EQ(proc->CountOutput(".json.part reason="), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace tavo::testing
