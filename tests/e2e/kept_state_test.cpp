// What the daemon keeps between runs (the redelivery list, the watch mark)
// holds at its edges: a catch-up beside a drain, a time-zone change, a line
// lost at a power cut, a clock stepped at boot, a state disk full at the
// first start, damaged state. The real executable in a sandbox, real
// inotify, a local HTTP server; the state is written as an earlier run (or a
// power cut) would have left it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "redelivery/state_file.h"
#include "redelivery/watch_mark.h"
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

base::Sha256Digest digestOf(const std::string& data) {
  base::Sha256Hasher h;
  h.Update(data.data(), data.size());
  auto d = h.Final();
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
    WriteFile(stateDir() + "/watch.mark", redelivery::WatchMarkText(at));
    chmod((stateDir() + "/watch.mark").c_str(), 0600);
  }
  // A redelivery list of `entries` written whole, as a compaction writes it;
  // `queueLines` false leaves out their queue lines (lost at a power cut).
  void writeList(const std::vector<redelivery::Entry>& entries, bool queueLines = true) {
    makeStateDir();
    std::string text(redelivery::StateFileHeader);
    for (const auto& e : entries) {
      text += redelivery::FramedLine(redelivery::AddLine(e));
      if (queueLines) text += redelivery::FramedLine(redelivery::QueueLine(e.id, e.copiedAt));
    }
    WriteFile(stateDir() + "/redelivery.log", text);
    chmod((stateDir() + "/redelivery.log").c_str(), 0600);
  }
  static redelivery::Entry entry(uint64_t id, const std::string& path, const std::string& data,
                                 int64_t failedAt) {
    redelivery::Entry e;
    e.id = id;
    e.path = path;
    e.digest = digestOf(data);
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
  std::vector<redelivery::Entry> list;
  const int64_t failedAt =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (int i = 0; i < kWaiting; ++i) {
    const std::string title = "waiting " + std::to_string(i);
    WriteFile(json("w-" + std::to_string(i)), record(title));
    list.push_back(entry(i + 1, json("w-" + std::to_string(i)), record(title), failedAt));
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

}  // namespace
}  // namespace tavo::testing
