// What the daemon does with the API's answers over time: a version written
// while an older one is still on its way arrives last, and an API that is
// down for a moment (503 during a redeploy) gets the record again instead of
// the record going to quarantine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "support/daemon_run.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RetryE2E : public ::testing::Test {
 protected:
  TestHttpServer server_{false, std::chrono::seconds(240)};
  DaemonRun run_;
};

TEST_F(RetryE2E, VersionWrittenDuringASlowAnswerArrivesLast) {
  server_.SetHandler([](const RecordedRequest& q) {
    if (q.body.find("v1") == std::string::npos) return Reply::With(201);
    Reply slow = Reply::With(503, "redeploying");
    slow.delay = 4s;  // v2 settles while v1 waits for this answer
    return slow;
  });
  run_.Configure(server_.Url());
  auto proc = run_.Start();
  const std::string path = run_.jsonDir + "/incident.json";
  WriteFile(path, "{\"caseheadword\":\"v1\"}");
  ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
  WriteFile(path, "{\"caseheadword\":\"v2\"}");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=uploaded\n", 1, 20s)) << proc->Output();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().body, "{\"incidentTitle\":\"v2\"}");
  EXPECT_THAT(proc->Output(),
              HasSubstr("level=INFO msg=\"Upload superseded by a newer version\" file=" + path +
                        " status=cancelled\n"));
  EXPECT_EQ(proc->CountOutput("msg=\"Upload attempt failed\""), 0) << proc->Output();
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server_.Requests().size(), 2u);  // the old version was not sent again
  EXPECT_TRUE(fs::is_empty(run_.quarantine));
}

TEST_F(RetryE2E, MomentaryUnavailabilityIsRetriedRefusalsAreFinal) {
  struct Case {
    const char* name;
    int firstStatus;
    bool retried;
  } cases[] = {{"a503", 503, true}, {"a500", 500, false}, {"a404", 404, false}};
  std::mutex mu;
  std::map<std::string, int> seen;
  server_.SetHandler([&](const RecordedRequest& q) {
    for (const auto& c : cases) {
      if (q.body.find(c.name) == std::string::npos) continue;
      std::lock_guard<std::mutex> lock(mu);
      return seen[c.name]++ == 0 ? Reply::With(c.firstStatus, "not now") : Reply::With(201);
    }
    return Reply::With(201);
  });
  run_.Configure(server_.Url());
  auto proc = run_.Start();
  for (const auto& c : cases) {
    WriteFile(run_.jsonDir + "/" + c.name + ".json",
              std::string("{\"caseheadword\":\"") + c.name + "\"}");
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=uploaded\n", 1, 20s)) << proc->Output();
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 2, 20s))
      << proc->Output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_.jsonDir + "/" + c.name + ".json";
    std::lock_guard<std::mutex> lock(mu);
    if (c.retried) {
      EXPECT_THAT(proc->Output(),
                  HasSubstr("level=WARN msg=\"Upload attempt failed\" file=" + path +
                            " attempt=1 error=\"HTTP Error: status code 503, body: not now\"\n"));
      EXPECT_THAT(proc->Output(), HasSubstr("file=" + path + " status=uploaded\n"));
      EXPECT_EQ(seen[c.name], 2);
    } else {
      EXPECT_THAT(proc->Output(),
                  HasSubstr("level=ERROR msg=\"Server rejected upload, no retry\" file=" + path +
                            " http_status=" + std::to_string(c.firstStatus) +
                            " body=\"not now\" status=failed\n"));
      EXPECT_EQ(seen[c.name], 1);
    }
  }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(run_.quarantine)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("a503")));
    ++copies;
  }
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
}

// Records that keep failing wait between their attempts without holding
// back a good record written after them.
TEST_F(RetryE2E, AGoodRecordPassesACrowdOfFailingOnes) {
  run_.Configure(server_.Url());
  auto proc = run_.Start();
  constexpr int kBad = 150;  // well over the uploads a directory has in progress
  for (int i = 0; i < kBad; ++i) {
    WriteFile(run_.jsonDir + "/bad" + std::to_string(i) + ".json", "{\"not json\"");
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " attempt=1 ", kBad, 30s)) << proc->Output();
  const auto written = std::chrono::steady_clock::now();
  WriteFile(run_.jsonDir + "/good.json", "{\"caseheadword\":\"good\"}");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=uploaded\n", 1, 25s)) << proc->Output();
  const auto took = std::chrono::steady_clock::now() - written;
  // The debounce, then at once; behind the failing uploads it took 30 s.
  EXPECT_LT(took, 12s) << proc->Output();
  EXPECT_EQ(proc->CountOutput("msg=\"Failed to upload file after multiple retries\""), 0);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, "{\"incidentTitle\":\"good\"}");
  EXPECT_EQ(DaemonRun::Stop(*proc, SIGTERM).status, 0);
}

}  // namespace
}  // namespace tavo::testing
