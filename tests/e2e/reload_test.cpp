// A changed configuration takes effect in the running daemon: the real
// executable, its configuration file rewritten (or SIGHUP) while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_run.h"
#include "support/http_server.h"
#include "support/notify_socket.h"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const char* kRecord = "{\"casenumber\":\"F 1.2 240131 7\",\"caseheadword\":\"Brand\"}";

class ReloadE2E : public ::testing::Test {
 protected:
  // Replaces the configuration file as the wizard does, a new file renamed
  // over the old one: before the start in the sandbox's /etc, then from
  // inside the running daemon's mount namespace (a change made beside an
  // overlay is not seen through it).
  void Configure(const std::string& key, const std::string& jsonDir) {
    const std::string text = "{\n  \"api_key\": \"" + key + "\",\n  \"api_url\": \"" +
                             server_.Url() + "\",\n  \"pdf_dir\": \"\",\n  \"json_dir\": \"" +
                             jsonDir + "\",\n  \"quarantine_dir\": \"" + run_.quarantine + "\"\n}";
    if (!proc_) {
      const std::string file = run_.box.EtcFile("norvel-tavo-connect.json");
      WriteFile(file, text);
      chmod(file.c_str(), 0600);
      return;
    }
    const std::string staged = run_.box.Work("config.staged");
    WriteFile(staged, text);
    RunResult r = run_.box.RunProgram(
        {"sh", "-c",
         "install -m 600 " + staged +
             " /etc/norvel-tavo-connect.json.new && mv -f /etc/norvel-tavo-connect.json.new "
             "/etc/norvel-tavo-connect.json"},
        proc_.get());
    ASSERT_EQ(r.status, 0) << r.out;
  }

  void Start() { proc_ = run_.Start(); }

  std::string KeyOf(std::size_t request) const {
    auto got = server_.Requests();
    return request < got.size() ? got[request].Header("Authorization") : "";
  }

  DaemonRun run_;
  TestHttpServer server_;
  std::unique_ptr<SandboxProcess> proc_;
};

// A new key, then a new directory: each applies to what comes next, with
// no restart; a file written in the new directory before its watch began is
// caught up; a file saved with the same content changes nothing.
TEST_F(ReloadE2E, ChangedKeyAndDirectoryTakeEffectWithoutRestart) {
  Configure("old-key", run_.jsonDir);
  Start();
  auto& proc = proc_;
  WriteFile(run_.jsonDir + "/a.json", kRecord);
  ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
  EXPECT_EQ(KeyOf(0), "Bearer old-key");

  Configure("new-key", run_.jsonDir);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration reloaded\"", 1)) << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("changed=api_key\n"));
  EXPECT_THAT(proc->Output(), Not(HasSubstr("new-key")));
  WriteFile(run_.jsonDir + "/b.json", kRecord);
  ASSERT_TRUE(server_.WaitForRequests(2, 15s)) << proc->Output();
  EXPECT_EQ(KeyOf(1), "Bearer new-key");

  const std::string moved = run_.box.Work("moved");
  ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
  WriteFile(moved + "/early.json", kRecord);  // before the daemon knows of it
  Configure("new-key", moved);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration reloaded\"", 2)) << proc->Output();
  WriteFile(moved + "/late.json", kRecord);
  WriteFile(run_.jsonDir + "/left-behind.json", kRecord);
  ASSERT_TRUE(server_.WaitForRequests(4, 15s)) << proc->Output();

  Configure("new-key", moved);  // the same bytes again
  std::this_thread::sleep_for(3s);
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(server_.Requests().size(), 4u) << r.out;  // not left-behind.json
  std::size_t reloads = 0;
  for (const auto& line : LogRecords(r.out))
    reloads += line.find("Configuration reloaded") != line.npos;
  EXPECT_EQ(reloads, 2u) << r.out;
}

// An invalid file is not applied: the daemon goes on with what it has and
// says so in the log and the status line; SIGHUP reloads, with the
// manager told RELOADING=1 and READY=1; a valid file clears the status.
TEST_F(ReloadE2E, InvalidFileIsNotAppliedAndSighupReloads) {
  Configure("good-key", run_.jsonDir);
  NotifySocket manager(run_.box.Work("notify"));
  run_.box.SetEnv("NOTIFY_SOCKET", manager.address());
  Start();
  auto& proc = proc_;
  ASSERT_FALSE(manager.ReceiveUntil("READY=1", 20s).empty()) << proc->Output();

  Configure("", run_.jsonDir);  // no key
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration not reloaded\"", 1))
      << proc->Output();
  auto got = manager.ReceiveUntil("READY=1", 15s);
  ASSERT_GE(got.size(), 2u);
  EXPECT_THAT(got.front(), HasSubstr("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_THAT(got.back(), HasSubstr("STATUS=Configuration not reloaded ("));
  WriteFile(run_.jsonDir + "/still-sent.json", kRecord);
  ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
  EXPECT_EQ(KeyOf(0), "Bearer good-key");

  Configure("good-key", run_.jsonDir);  // back to what runs: the status clears
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration reloaded\"", 1)) << proc->Output();
  got = manager.ReceiveUntil("READY=1", 15s);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), Not(HasSubstr("Configuration not reloaded")));

  proc->Signal(SIGHUP);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration reloaded\"", 2)) << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("changed=none\n"));
  got = manager.ReceiveUntil("READY=1", 15s);
  ASSERT_GE(got.size(), 2u);
  EXPECT_THAT(got.front(), HasSubstr("RELOADING=1"));
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
}

// A rotated key: the API takes only the new one, and the station's records
// are refused and wait. Once the new key is put in the file, the daemon
// takes it up, tries one record at once, and the others follow: all arrive,
// once each, without a restart, a new record or a person's hand, and the
// status line no longer says the key is refused.
TEST_F(ReloadE2E, RecordsRefusedForTheKeyAllArriveOnceTheKeyInTheFileIsFixed) {
  server_.SetHandler([](const RecordedRequest& r) {
    return r.Header("Authorization") == "Bearer new-key" ? Reply::With(201)
                                                         : Reply::With(401, "invalid key");
  });
  Configure("old-key", run_.jsonDir);
  NotifySocket manager(run_.box.Work("notify"));
  run_.box.SetEnv("NOTIFY_SOCKET", manager.address());
  Start();
  auto& proc = proc_;
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    WriteFile(run_.jsonDir + "/r" + std::to_string(i) + ".json",
              "{\"caseheadword\":\"r" + std::to_string(i) + "\"}");
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Queued for redelivery\"", kRecords, 30s))
      << proc->Output();
  auto got = manager.ReceiveUntil("20 waiting for redelivery", 20s);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), HasSubstr("STATUS=API refuses this station's key since ")) << got.back();

  Configure("new-key", run_.jsonDir);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Redelivered file\"", kRecords, 30s))
      << proc->Output();
  std::set<std::string> taken;
  int takenRequests = 0;
  for (const auto& r : server_.Requests()) {
    if (r.Header("Authorization") != "Bearer new-key") continue;
    ++takenRequests;
    taken.insert(r.body);
  }
  EXPECT_EQ(takenRequests, kRecords);
  EXPECT_EQ(taken.size(), static_cast<size_t>(kRecords));
  got = manager.ReceiveUntil("20 sent", 20s);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), HasSubstr("STATUS=Watching 1 directory; 20 sent since ")) << got.back();
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
}

// Mistakes in a new file are named at the reload as at the start: a key
// that fills nothing (though every setting reads the same), and a relative
// directory, which is not applied.
TEST_F(ReloadE2E, MisspeltKeysAndRelativeDirectoriesAreNamedAtAReload) {
  Configure("good-key", run_.jsonDir);
  Start();
  auto& proc = proc_;
  auto replace = [&](const std::string& text) {
    const std::string staged = run_.box.Work("config.staged");
    WriteFile(staged, text);
    const std::string cmd = "nsenter -t " + std::to_string(proc->pid()) +
                            " -m -- sh -c 'install -m 600 " + staged +
                            " /etc/norvel-tavo-connect.json.new && mv -f "
                            "/etc/norvel-tavo-connect.json.new /etc/norvel-tavo-connect.json'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  const std::string head = "{\"api_key\": \"good-key\", \"api_url\": \"" + server_.Url() +
                           "\", \"quarantine_dir\": \"" + run_.quarantine + "\", ";
  replace(head + "\"json_dir\": \"" + run_.jsonDir + "\", \"pdf_dirs\": \"" + run_.pdfDir + "\"}");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Unknown configuration key\"", 1))
      << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("level=WARN msg=\"Unknown configuration key\" key=pdf_dirs "
                                        "suggestion=pdf_dir\n"));
  replace(head + "\"json_dir\": \"home/pi/jsons\"}");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Configuration not reloaded\"", 1))
      << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("error=\"invalid configuration: json_dir must be an "
                                        "absolute path\"\n"));
  WriteFile(run_.jsonDir + "/still-sent.json", kRecord);
  ASSERT_TRUE(server_.WaitForRequests(1, 15s)) << proc->Output();
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace tavo::testing
