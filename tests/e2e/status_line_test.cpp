// What the station says needs a person, told in the status line (to a
// service manager that listens) and the log: a key the API refuses (its
// records wait, and all arrive once the key is taken), the copies in
// quarantine that nobody will send, also after a restart, and an API whose
// certificate is not trusted, told only while something still waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_run.h"
#include "support/http_server.h"
#include "support/notify_socket.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string record(const std::string& title) { return "{\"caseheadword\":\"" + title + "\"}"; }

// A stand-in API that takes only `key` (it can change).
class KeyedApi {
 public:
  explicit KeyedApi(std::string key) : key_(std::move(key)) {
    server.SetHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.Header("Authorization") != "Bearer " + key_) return Reply::With(401, "invalid key");
      ++takenCount_;
      taken_.insert(r.body);
      return Reply::With(201);
    });
  }
  void Accept(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  // The different bodies taken, and how many requests were taken.
  std::set<std::string> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  int TakenCount() {
    std::lock_guard lock(mu_);
    return takenCount_;
  }
  TestHttpServer server;

 private:
  std::mutex mu_;
  std::string key_;
  std::set<std::string> taken_;
  int takenCount_ = 0;
};

// The daemon under a listening service manager, with its watchdog's rounds
// every second.
struct ManagedRun {
  ManagedRun() { listen(); }
  void listen() {
    run.box.SetEnv("NOTIFY_SOCKET", manager.address());
    run.box.SetEnv("WATCHDOG_USEC", "2000000");
  }
  // The status lines until one holds `text`; the last is that one.
  std::string statusWith(const std::string& text, std::chrono::seconds limit = 20s) {
    for (const auto& m : manager.ReceiveUntil(text, limit)) {
      if (m.find(text) != std::string::npos) return m;
    }
    return "";
  }
  DaemonRun run;
  NotifySocket manager{run.box.Work("notify")};
};

// The API accepts only a new key; the station still has the old one. Each
// record is tried once, quarantined and waits ("Queued for redelivery"),
// with one ERROR for them all, and the status line leads with the refused
// key. Once the API takes the station's key (as after the key is put in),
// every record arrives by itself, once, and the line says so.
TEST(StatusLineE2E, RecordsRefusedForTheKeyAllArriveOnceItIsTaken) {
  KeyedApi api("new-key");
  ManagedRun m;
  m.run.Configure(api.server.Url());
  auto proc = m.run.Start();
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    WriteFile(m.run.jsonDir + "/r" + std::to_string(i) + ".json", record("r" + std::to_string(i)));
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", kRecords, 30s))
      << proc->Output();
  const std::string line = m.statusWith("20 waiting for redelivery");
  EXPECT_THAT(line, StartsWith("STATUS=API refuses this station's key since ")) << line;
  EXPECT_THAT(line, HasSubstr(" (401); Watching 2 directories; none sent since ")) << line;
  EXPECT_THAT(line, Not(HasSubstr("in quarantine"))) << line;  // all of them wait
  std::string out = proc->Output();
  EXPECT_EQ(proc->CountOutput("msg=\"API refused the station's key\""), 1) << out;
  EXPECT_THAT(out, HasSubstr("msg=\"API refused the station's key\" http_status=401 url=" +
                             api.server.Url() + "/api/incident/generic action="));
  EXPECT_EQ(proc->CountOutput("msg=\"Upload attempt failed\""), kRecords) << out;
  EXPECT_EQ(proc->CountOutput("msg=\"Server rejected upload, no retry\""), 0) << out;
  EXPECT_LE(api.server.Requests().size(), static_cast<size_t>(kRecords) + 2);  // no hammering
  EXPECT_EQ(std::distance(fs::directory_iterator(m.run.quarantine), fs::directory_iterator()),
            kRecords);

  // The key is taken now; the first record that goes starts the others.
  api.Accept("secret-key");
  WriteFile(m.run.jsonDir + "/after.json", record("after"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", kRecords, 30s))
      << proc->Output();
  const std::string healed = m.statusWith("21 sent");
  EXPECT_THAT(healed, StartsWith("STATUS=Watching 2 directories; 21 sent since ")) << healed;
  EXPECT_THAT(healed, Not(HasSubstr("waiting"))) << healed;
  EXPECT_EQ(api.Taken().size(), static_cast<size_t>(kRecords) + 1);
  EXPECT_EQ(api.TakenCount(), kRecords + 1) << "a record was sent twice";
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(m.run.quarantine));
}

// Copies that nobody will send (a record refused as such) are counted as
// needing a person, a copy that waits for redelivery is not; the count is
// right again after a restart, in the first line.
TEST(StatusLineE2E, WhatNeedsAPersonIsCountedAcrossARestart) {
  TestHttpServer api;
  std::atomic<bool> keyTaken{false};
  api.SetHandler([&](const RecordedRequest& r) {
    if (r.body.find("unprocessable") != std::string::npos) return Reply::With(422, "no");
    if (r.body.find("malformed") != std::string::npos) return Reply::With(400, "no");
    return keyTaken ? Reply::With(201) : Reply::With(401, "invalid key");
  });
  ManagedRun m;
  m.run.Configure(api.Url());
  auto proc = m.run.Start();
  for (const char* title : {"unprocessable", "malformed", "fine"}) {
    WriteFile(m.run.jsonDir + "/" + title + ".json", record(title));
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", 1, 20s));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Server rejected upload, no retry\"", 2, 20s));
  std::string line = m.statusWith("2 in quarantine need a person (newest ");
  EXPECT_THAT(line, StartsWith("STATUS=API refuses this station's key since ")) << line;
  EXPECT_THAT(line, HasSubstr("; 1 waiting for redelivery (oldest since ")) << line;
  RunResult first = DaemonRun::Stop(*proc, SIGTERM);
  ASSERT_EQ(first.status, 0) << first.out;

  keyTaken = true;
  auto again = m.run.box.Start({"daemon"});
  auto ready = m.manager.ReceiveUntil("READY=1", 20s);
  ASSERT_FALSE(ready.empty()) << again->Output();
  EXPECT_THAT(ready.back(), HasSubstr("; 2 in quarantine need a person (newest ")) << ready.back();
  EXPECT_THAT(ready.back(), Not(HasSubstr("refuses"))) << ready.back();  // a new run, a new key
  ASSERT_TRUE(DaemonRun::WaitCount(*again, "msg=\"Redelivered file\"", 1, 20s)) << again->Output();
  line = m.statusWith("1 sent");
  EXPECT_THAT(line, HasSubstr("; 2 in quarantine need a person (newest ")) << line;
  EXPECT_THAT(line, Not(HasSubstr("waiting"))) << line;
  RunResult second = DaemonRun::Stop(*again, SIGTERM);
  EXPECT_EQ(second.status, 0) << second.out;
}

// An API whose certificate is not trusted answers nothing this station can
// use: the line names that (not "unreachable") once it has lasted, and
// says nothing of it once nothing waits to be sent any more (the record
// was emptied), though the API never answered.
TEST(StatusLineE2E, AnUntrustedCertificateIsToldWhileSomethingWaitsThenCleared) {
  TestHttpServer api(/*tls=*/true);
  ManagedRun m;
  m.run.Configure(api.Url());
  auto proc = m.run.Start();
  const std::string file = m.run.jsonDir + "/r.json";
  WriteFile(file, record("r"));
  // The API counts as away after 30 s without an answer.
  std::string line = m.statusWith("API's certificate not trusted since ", 50s);
  ASSERT_THAT(line, StartsWith("STATUS=API's certificate not trusted since ")) << proc->Output();
  EXPECT_THAT(line, HasSubstr(" (self-signed certificate); Watching 2 directories; ")) << line;
  EXPECT_THAT(proc->Output(), HasSubstr("SSL certificate problem: self-signed certificate"));
  WriteFile(file, "{}");  // nothing to send: what waited for it goes
  line = m.statusWith("STATUS=Watching", 20s);
  EXPECT_THAT(line, StartsWith("STATUS=Watching 2 directories; none sent since ")) << line;
  EXPECT_THAT(line, Not(HasSubstr("waiting"))) << line;
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace tavo::testing
