// Shared pieces of the end-to-end tests of hostile input: the daemon runs
// as root while other users write its directories.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>

#include "support/daemon_run.h"

namespace tavo::testing {

inline constexpr const char* kFinished = "level=INFO msg=\"All uploads finished. Exiting.\"";
inline constexpr const char* kSkip =
    "level=WARN msg=\"Skipping file that is not a regular file\" file=";
inline constexpr const char* kUploaded = " status=uploaded\n";

// A record the test API refuses (400) because of its title; `padding` makes
// the file larger without reaching the request.
inline std::string refusedRecord(const std::string& padding = "") {
  return "{\"caseheadword\":\"REFUSE\",\"padding\":\"" + padding + "\"}";
}

// The quarantine name a copy made at local time `t` gets.
inline std::string copyName(const std::string& stem, const std::string& ext, std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return stem + "_" + stamp + ext;
}

// A daemon whose API refuses records titled REFUSE (400) and takes the rest.
class HostileDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBodyLimit(64 * 1024);
    server_.SetHandler([](const RecordedRequest& q) {
      return q.body.find("REFUSE") != std::string::npos ? Reply::With(400, "refused")
                                                        : Reply::With(201, "created");
    });
    run_.Configure(server_.Url());
  }

  // Writes an ordinary record and a PDF and checks that both are uploaded
  // while the daemon has the hostile entries to deal with.
  void ExpectNormalFilesStillArrive(SandboxProcess& proc, int alreadyUploaded) {
    using namespace std::chrono_literals;
    WriteFile(run_.jsonDir + "/normal.json", "{\"caseheadword\":\"after\"}");
    WriteFile(run_.pdfDir + "/NORMAL-1_scan.pdf", "%PDF-1.4 after");
    EXPECT_TRUE(DaemonRun::WaitCount(proc, kUploaded, alreadyUploaded + 2, 15s)) << proc.Output();
  }

  void ExpectOrderlyStop(SandboxProcess& proc) {
    RunResult r = DaemonRun::Stop(proc, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(LogRecords(proc.Output()).back(), kFinished);
  }

  TestHttpServer server_{false, std::chrono::seconds(240)};
  DaemonRun run_;
};

}  // namespace tavo::testing
