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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/sandbox.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kShutdown =
    "level=INFO msg=\"Shutdown signal received. Gracefully shutting down...\"";
constexpr const char* kFinished = "level=INFO msg=\"All uploads finished. Exiting.\"";

void write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A small incident record, distinct for each `n`.
std::string incident(const std::string& n) {
  return "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand " + n +
         "\",\"casetime\":\"2024-01-31T14:25:01+01:00\"}";
}

// Log lines without their time field, in order.
std::vector<std::string> records(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("time=", 0) == 0) line = line.substr(line.find(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

class RecoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    jsonDir_ = box_.Work("in/json");
    pdfDir_ = box_.Work("in/pdf");
    for (const auto& d : {jsonDir_, pdfDir_, box_.Work("quarantine")}) fs::create_directories(d);
  }

  std::unique_ptr<SandboxProcess> Start(const std::string& pdfDir) {
    write(box_.EtcFile("norvel-tavo-connect.json"),
          "{\"api_key\": \"k\", \"api_url\": \"" + server_.Url() + "\", \"pdf_dir\": \"" + pdfDir +
              "\", \"json_dir\": \"" + jsonDir_ + "\", \"quarantine_dir\": \"" +
              box_.Work("quarantine") + "\"}");
    chmod(box_.EtcFile("norvel-tavo-connect.json").c_str(), 0600);
    auto proc = box_.Start({"daemon"});
    EXPECT_TRUE(proc->WaitForOutput("msg=\"File watcher started\"", 20s)) << proc->Output();
    return proc;
  }

  // Waits until `n` uploads have ended as sent.
  static bool WaitUploaded(SandboxProcess& proc, int n, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (proc.CountOutput(" status=uploaded\n") >= n) return true;
    }
    return false;
  }

  Sandbox box_;
  TestHttpServer server_{false, std::chrono::seconds(240)};
  std::string jsonDir_, pdfDir_;
};

// SIGTERM while files are still settling: each that would have been
// uploaded gets one WARN record, after the shutdown record and before the
// last; a file that settled in time was looked at instead. Temporary names
// the extension filter drops get no record.
TEST_F(RecoveryE2E, SigtermWithFilesStillSettlingNamesEachOnce) {
  auto proc = Start("");
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(jsonDir_ + "/settling-" + std::to_string(i) + ".json");
    write(files.back(), incident(std::to_string(i)));
    write(jsonDir_ + "/settling-" + std::to_string(i) + ".json.part", "{");
  }
  std::this_thread::sleep_for(500ms);  // read, but well inside the debounce delay
  proc->Signal(SIGTERM);
  RunResult r = proc->Wait(30s);
  EXPECT_EQ(r.status, 0) << proc->Output();

  std::vector<std::string> recs = records(proc->Output());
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

}  // namespace
}  // namespace tavo::testing
