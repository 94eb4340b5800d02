// `tavo-connect daemon` as the service runs it: the real executable in a
// sandbox whose /etc holds the configuration, watching directories of a
// temporary tree and uploading to a local HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kStarting = "level=INFO msg=\"Starting tavo-connect daemon\"\n";
constexpr const char* kShutdown =
    "level=INFO msg=\"Shutdown signal received. Gracefully shutting down...\"\n";
constexpr const char* kFinished = "level=INFO msg=\"All uploads finished. Exiting.\"\n";
const std::string kIncident =
    "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand\",\"casetime\":"
    "\"2024-01-31T14:25:01+01:00\"}";

void write(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << data;
}

// Log lines without their time field, in order.
std::vector<std::string> records(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.rfind("time=", 0) == 0) line = line.substr(line.find(' ') + 1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    jsonDir_ = box_.Work("in/json");
    pdfDir_ = box_.Work("in/pdf");
    quarantine_ = box_.Work("quarantine");
    for (const auto& d : {jsonDir_, pdfDir_, quarantine_}) fs::create_directories(d);
  }

  void Configure(const std::string& url, const std::string& jsonDir, const std::string& pdfDir) {
    write(box_.EtcFile("norvel-tavo-connect.json"),
          "{\n  \"api_key\": \"secret-key\",\n  \"api_url\": \"" + url + "\",\n  \"pdf_dir\": \"" +
              pdfDir + "\",\n  \"json_dir\": \"" + jsonDir + "\",\n  \"quarantine_dir\": \"" +
              quarantine_ + "\"\n}");
    chmod(box_.EtcFile("norvel-tavo-connect.json").c_str(), 0600);
  }

  // Starts the daemon and waits until it watches its directories.
  std::unique_ptr<SandboxProcess> Start() {
    auto proc = box_.Start({"daemon"});
    EXPECT_TRUE(proc->WaitForOutput("msg=\"File watcher started\"", 20s)) << proc->Output();
    return proc;
  }

  // Stops the daemon with `sig` and returns how it ended.
  RunResult Stop(SandboxProcess& proc, int sig = SIGTERM) {
    proc.Signal(sig);
    return proc.Wait(20s);
  }

  // Waits until `n` uploads have ended as sent.
  bool WaitUploaded(SandboxProcess& proc, int n) {
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (proc.CountOutput(" status=uploaded\n") >= n) return true;
    }
    return false;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& r : server_.Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  size_t QuarantineCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(quarantine_), {}));
  }

  Sandbox box_;
  TestHttpServer server_{false, std::chrono::seconds(240)};
  std::string jsonDir_, pdfDir_, quarantine_;
};

TEST_F(DaemonE2E, StartUpFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string wantRecord;
  } cases[] = {
      {"no configuration file", [] {},
       "level=ERROR msg=\"Failed to load config. Please run 'tavo-connect config'.\" error="},
      {"invalid configuration", [&] { Configure(server_.Url(), "", pdfDir_); },
       "level=ERROR msg=\"Invalid config. Please run 'tavo-connect validate'.\" error="},
      {"pdf_dir of blanks counts as configured", [&] { Configure(server_.Url(), jsonDir_, "  "); },
       "level=ERROR msg=\"Failed to watch directory\" path=\"  \" error=\"watch   : no such file "
       "or directory\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    RunResult r = box_.Run({"daemon"}, "", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> recs = records(r.out);
    ASSERT_EQ(recs.size(), 2u) << r.out;  // nothing else before the end
    EXPECT_EQ(recs[0] + "\n", kStarting);
    EXPECT_THAT(recs.back(), HasSubstr(c.wantRecord));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// One daemon run through the everyday cases, in order; each waits for its
// uploads, so that the request list tells exactly what was sent.
TEST_F(DaemonE2E, SettledChangedFilesAreUploadedOnceAndShutdownIsOrderly) {
  Configure(server_.Url(), jsonDir_ + "/", pdfDir_);
  auto proc = Start();
  EXPECT_EQ(records(proc->Output()).back(),
            "level=INFO msg=\"File watcher started\" dir=" + jsonDir_ + " dir=" + pdfDir_);

  // A burst of writes settles into one upload 2 s after the last write.
  std::string incident = jsonDir_ + "/incident.json";
  write(incident, kIncident.substr(0, 20));
  for (size_t off = 20; off < kIncident.size(); off += 20) {
    std::this_thread::sleep_for(300ms);
    write(incident, kIncident.substr(off, 20), true);
  }
  auto lastWrite = Clock::now();
  ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
  EXPECT_GE(Clock::now() - lastWrite, 1900ms);
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/incident/generic");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-key");
  EXPECT_TRUE(
      proc->WaitForOutput("msg=\"Upload finished\" file=" + incident + " status=uploaded", 5s));

  // The extension filter: upper case passes, a temporary name is dropped, and
  // a temporary file renamed into place is uploaded once, under its new name.
  write(jsonDir_ + "/Report.JSON", kIncident);
  write(jsonDir_ + "/x.json.tmp", kIncident);
  write(jsonDir_ + "/y.json.tmp", kIncident + " ");
  fs::rename(jsonDir_ + "/y.json.tmp", jsonDir_ + "/y.json");
  write(pdfDir_ + "/INC-7.pdf", "%PDF-1.4 tiny");
  ASSERT_TRUE(server_.WaitForRequests(4, 15s)) << proc->Output();
  std::this_thread::sleep_for(3s);
  EXPECT_THAT(Paths(), ::testing::UnorderedElementsAre(
                           "PUT /api/incident/generic", "PUT /api/incident/generic",
                           "PUT /api/incident/generic", "PUT /api/incident/pdf"));
  EXPECT_THAT(proc->Output(), Not(HasSubstr("file=" + jsonDir_ + "/x.json.tmp status")));

  // Identical rewrites and attribute changes send nothing; a file deleted
  // and created again with the same content is sent again.
  write(incident, kIncident);
  chmod(incident.c_str(), 0600);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server_.Requests().size(), 4u) << proc->Output();
  fs::remove(jsonDir_ + "/Report.JSON");
  std::this_thread::sleep_for(200ms);
  write(jsonDir_ + "/Report.JSON", kIncident);
  ASSERT_TRUE(WaitUploaded(*proc, 5)) << proc->Output();
  EXPECT_EQ(server_.Requests().size(), 5u);

  RunResult r = Stop(*proc);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> recs = records(proc->Output());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2] + "\n", kShutdown);
  EXPECT_EQ(recs.back() + "\n", kFinished);
  EXPECT_EQ(recs.front() + "\n", kStarting);
  EXPECT_EQ(QuarantineCount(), 0u);
}

// SIGTERM while an upload waits: in back-off after failed attempts, or with
// its request hanging at the server. Either way the daemon ends promptly with
// status 0, the upload is cancelled and nothing is quarantined.
TEST_F(DaemonE2E, ShutdownCancelsWaitingUploads) {
  struct Case {
    const char* name;
    bool hang;
  } cases[] = {{"backoff", false}, {"hanging", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SilentServer> closing;
    if (c.hang) {
      server_.SetHandler([](const RecordedRequest&) {
        Reply r;
        r.hang = true;
        return r;
      });
      Configure(server_.Url(), jsonDir_, pdfDir_);
    } else {
      closing = std::make_unique<SilentServer>(SilentServer::Mode::Close);
      Configure(closing->Url(), jsonDir_, pdfDir_);
    }
    auto proc = Start();
    std::string file = jsonDir_ + "/" + c.name + ".json";
    write(file, kIncident);
    if (c.hang) {
      ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
    } else {
      ASSERT_TRUE(proc->WaitForOutput("msg=\"Upload attempt failed\"", 15s)) << proc->Output();
    }
    auto signalled = Clock::now();
    RunResult r = Stop(*proc);
    EXPECT_LT(Clock::now() - signalled, 5s);
    EXPECT_EQ(r.status, 0) << proc->Output();
    std::string out = proc->Output();
    EXPECT_THAT(out, HasSubstr(kShutdown));
    EXPECT_THAT(out, HasSubstr("status=cancelled"));
    EXPECT_EQ(records(out).back() + "\n", kFinished);
    EXPECT_EQ(QuarantineCount(), 0u);
  }
}

// Files already present at start are left alone until an event touches
// them; an idle daemon ends at once on SIGINT.
TEST_F(DaemonE2E, SigtermWhileIdleEndsAtOnce) {
  write(jsonDir_ + "/before-start.json", kIncident);
  Configure(server_.Url(), jsonDir_, "");
  auto proc = Start();
  EXPECT_EQ(records(proc->Output()).back(),
            "level=INFO msg=\"File watcher started\" dir=" + jsonDir_);
  std::this_thread::sleep_for(3s);  // longer than the debounce delay
  auto signalled = Clock::now();
  RunResult r = Stop(*proc, SIGINT);
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(server_.Requests().empty());
  std::vector<std::string> recs = records(proc->Output());
  EXPECT_EQ(recs, (std::vector<std::string>{
                      "level=INFO msg=\"Starting tavo-connect daemon\"",
                      "level=INFO msg=\"File watcher started\" dir=" + jsonDir_,
                      "level=INFO msg=\"Shutdown signal received. Gracefully shutting down...\"",
                      "level=INFO msg=\"All uploads finished. Exiting.\""}));
}

// A watched directory that is deleted or moved away can never deliver
// events again: the daemon says so and ends with status 1, so that the
// service manager starts it again once the directory is back.
TEST_F(DaemonE2E, VanishedWatchedDirectoryEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::string dir;
    std::function<void()> vanish;
  } cases[] = {
      {"pdf directory renamed", pdfDir_, [&] { fs::rename(pdfDir_, box_.Work("in/pdf-old")); }},
      {"json directory removed", jsonDir_, [&] { ASSERT_EQ(rmdir(jsonDir_.c_str()), 0); }},
      {"json directory removed with its files", jsonDir_,
       [&] {
         write(jsonDir_ + "/a.json", kIncident);
         fs::remove_all(jsonDir_);
       }},
      {"pdf directory moved out of the tree", pdfDir_,
       [&] { fs::rename(pdfDir_, box_.Work("pdf-elsewhere")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box_.Work("in"));
    fs::remove_all(box_.Work("pdf-elsewhere"));
    fs::create_directories(jsonDir_);
    fs::create_directories(pdfDir_);
    Configure(server_.Url(), jsonDir_, pdfDir_);
    auto proc = Start();
    auto vanished = Clock::now();
    c.vanish();
    RunResult r = proc->Wait(20s);
    EXPECT_LT(Clock::now() - vanished, 5s);
    EXPECT_EQ(r.status, 1) << proc->Output();
    std::vector<std::string> recs = records(proc->Output());
    auto gone = std::find(recs.begin(), recs.end(),
                          "level=ERROR msg=\"Watched directory is gone\" dir=" + c.dir);
    ASSERT_NE(gone, recs.end()) << proc->Output();
    // Then only the files that were still settling, and the last record.
    for (auto it = gone + 1; it + 1 < recs.end(); ++it) {
      EXPECT_THAT(*it, HasSubstr("msg=\"Pending file not uploaded\" file=" + c.dir + "/"));
    }
    EXPECT_EQ(recs.back() + "\n", kFinished);
  }
}

// However many files arrive at once, the daemon keeps to a handful of
// threads (a waiting upload costs a timer entry or a transfer, never a
// thread), and SIGTERM still ends every upload in flight promptly.
TEST_F(DaemonE2E, BurstOfFilesKeepsThreadsBoundedAndShutdownPrompt) {
  constexpr int kFiles = 1000;
  // The daemon's own threads (loop, timers, HTTP engine, two workers, two
  // hashing lanes, the copy lane); ThreadSanitizer's runtime adds one.
  constexpr int kDaemonThreads = 8;
  server_.SetHandler([](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  Configure(server_.Url(), jsonDir_, "");
  auto proc = Start();
  const std::string tasks = "/proc/" + std::to_string(proc->pid()) + "/task";
  std::ifstream maps("/proc/" + std::to_string(proc->pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  const int kMaxThreads = kDaemonThreads + (mapped.find("libtsan") != std::string::npos ? 1 : 0);
  int most = 0;
  auto sample = [&] {
    std::error_code ec;
    most = std::max(most, static_cast<int>(std::distance(fs::directory_iterator(tasks, ec), {})));
  };
  for (int i = 0; i < kFiles; ++i) {
    std::string body = kIncident;
    body.insert(body.size() - 1, ",\"n\":" + std::to_string(i));
    write(jsonDir_ + "/burst-" + std::to_string(i) + ".json", body);
    sample();
  }
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    sample();
    if (proc->CountOutput("msg=\"Debouncer: File event triggered\"") >= kFiles) break;
  }
  for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(5ms)) sample();
  EXPECT_EQ(proc->CountOutput("msg=\"Debouncer: File event triggered\""), kFiles);
  EXPECT_LE(most, kMaxThreads);
  EXPECT_GE(most, 3);  // the sampling did see the daemon's threads

  auto signalled = Clock::now();
  RunResult r = Stop(*proc);
  EXPECT_LT(Clock::now() - signalled, 10s);
  EXPECT_EQ(r.status, 0);
  std::string out = proc->Output();
  EXPECT_EQ(records(out).back() + "\n", kFinished);
  EXPECT_EQ(proc->CountOutput(" status=cancelled\n"), kFiles)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

// Keys that fill nothing are named with the key meant, before the verdict;
// a relative directory is a configuration mistake, named as such.
TEST_F(DaemonE2E, UnknownKeysAndRelativeDirectoriesAreNamedAtTheStart) {
  write(box_.EtcFile("norvel-tavo-connect.json"),
        "{\"api_key\": \"k\", \"api_url\": \"" + server_.Url() +
            "\", \"json_dir\": \"home/pi/jsons\", \"pdf_dirs\": \"" + pdfDir_ +
            "\", \"_note\": \"x\"}");
  RunResult r = box_.Run({"daemon"}, "", 30s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(records(r.out),
              ::testing::ElementsAre(
                  "level=INFO msg=\"Starting tavo-connect daemon\"",
                  "level=WARN msg=\"Unknown configuration key\" key=pdf_dirs suggestion=pdf_dir",
                  "level=WARN msg=\"Unknown configuration key\" key=_note",
                  "level=ERROR msg=\"Invalid config. Please run 'tavo-connect validate'.\" "
                  "error=\"invalid configuration: json_dir must be an absolute path\""));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace tavo::testing
