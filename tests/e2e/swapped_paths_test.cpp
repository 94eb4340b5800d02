// Users who can write a directory above the watched or quarantine
// directories swap parts of the path while the daemon runs as root: a link
// of theirs in place of the quarantine directory or of a parent, within the
// debounce or during a back-off wait. Root never follows such a link: it
// reads, sends and writes nothing outside the configured directories, logs
// the step's record naming the refused link and goes on with later files.
// A link of root's own, a quarantine directory renamed and made anew, and a
// directory a user swapped in keep working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hostile.h"
#include "support/daemon_run.h"
#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;

// What an unprivileged user can do in a directory that everyone may write.
void userLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
}
void userDir(const std::string& path) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
}
void rootLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

std::string refusedLinkError(const std::string& link) {
  return "error=\"" + link + ": symbolic link owned by uid 65534 refused\"";
}

// The last record with `prefix`, or "".
std::string lastRecord(SandboxProcess& proc, const std::string& prefix) {
  std::string found;
  for (const auto& r : LogRecords(proc.Output())) {
    if (r.rfind(prefix, 0) == 0) found = r;
  }
  return found;
}

// Waits (bounded) for a record starting with `prefix` that holds `text`.
bool waitRecord(SandboxProcess& proc, const std::string& prefix, const std::string& text,
                std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& r : LogRecords(proc.Output())) {
      if (r.rfind(prefix, 0) == 0 && r.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// Every regular file under `dir`, as paths relative to it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The daemon's tree lies in pub/, which every user may write.
class SwappedPathsE2E : public HostileDaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    pub_ = run_.box.Work("pub");
    fs::create_directories(pub_);
    chmod(pub_.c_str(), 01777);
    HostileDaemonTest::SetUp();
  }
  std::string pub(const std::string& name) const { return pub_ + "/" + name; }
  void configure(const std::string& jsonDir, const std::string& pdfDir,
                 const std::string& quarantine) {
    for (const auto& d : {jsonDir, pdfDir, quarantine}) fs::create_directories(d);
    run_.jsonDir = jsonDir;
    run_.pdfDir = pdfDir;
    run_.quarantine = quarantine;
    run_.Configure(server_.Url());
  }
  std::string pub_;
};

TEST_F(SwappedPathsE2E, QuarantineCopiesGoOnlyWhereTheOperatorMeantThem) {
  struct Case {
    const char* what;
    std::string quarantine;              // as configured
    std::function<void()> before;        // before the daemon starts
    std::function<void()> swap;          // after a first copy, before the refused record
    std::string copiesIn;                // where the copy must be; "": refused
    std::string refusedLink;             // the link the error names
    std::vector<std::string> untouched;  // directories that must stay empty
  };
  const std::string rootDir = run_.box.Work("rootdir");  // say, /etc/logrotate.d
  const std::string mine = pub("mine");
  const std::string mnt = run_.box.Work("mnt");
  Case cases[] = {
      {"quarantine dir replaced by the user's link to a root directory",
       pub("failed"),
       [&] { fs::create_directories(rootDir); },
       [&] {
         fs::rename(pub("failed"), pub("failed.old"));
         userLink(rootDir, pub("failed"));
       },
       "",
       pub("failed"),
       {rootDir}},
      {"quarantine dir replaced by the user's link to the user's directory",
       pub("failed"),
       [&] { userDir(mine); },
       [&] {
         fs::rename(pub("failed"), pub("failed.old"));
         userLink(mine, pub("failed"));
       },
       "",
       pub("failed"),
       {mine}},
      {"parent of the quarantine dir replaced by the user's link",
       pub("q/failed"),
       [&] { fs::create_directories(rootDir + "/failed"); },
       [&] {
         fs::rename(pub("q"), pub("q.old"));
         userLink(rootDir, pub("q"));
       },
       "",
       pub("q"),
       {rootDir + "/failed"}},
      {"missing quarantine dir behind the user's link is not made there",
       pub("q/failed"),
       [&] { fs::create_directories(rootDir); },
       [&] {
         fs::rename(pub("q"), pub("q.old"));
         userLink(rootDir, pub("q"));
       },
       "",
       pub("q"),
       {rootDir}},
      {"root's own link in the path",
       pub("data/failed"),
       [&] {
         fs::create_directories(mnt + "/failed");
         rootLink(mnt, pub("data"));
       },
       [] {},
       mnt + "/failed",
       "",
       {}},
      {"quarantine dir renamed and made anew by root",
       pub("failed"),
       [] {},
       [&] {
         fs::rename(pub("failed"), pub("failed.1"));
         fs::create_directory(pub("failed"));
       },
       pub("failed"),
       "",
       {}},
      {"a directory the user swapped in gets the copies",
       pub("failed"),
       [] {},
       [&] {
         fs::rename(pub("failed"), pub("failed.old"));
         userDir(pub("failed"));
       },
       pub("failed"),
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.before();
    configure(pub("in/json"), pub("in/pdf"), c.quarantine);
    auto proc = run_.Start();
    // A first copy lands in the directory as it was.
    WriteFile(run_.jsonDir + "/first.json", refusedRecord("first"));
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 1, 20s))
        << proc->Output();
    c.swap();
    const std::string evil = run_.jsonDir + "/evil.json";
    WriteFile(evil, refusedRecord("user bytes"));
    const std::string copied = "level=INFO msg=\"Copied failed file to quarantine\" file=" + evil;
    const std::string failed = "level=ERROR msg=\"Failed to copy file to quarantine\" file=" + evil;
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, "msg=\"Server rejected upload, no retry\" file=" + evil,
                                     1, 20s));
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, "to quarantine\" file=" + evil, 1, 20s))
        << proc->Output();
    if (c.copiesIn.empty()) {
      const std::string rec = lastRecord(*proc, failed);
      ASSERT_FALSE(rec.empty()) << proc->Output();
      // The configured path, as the operator knows it.
      EXPECT_THAT(rec, HasSubstr(" dest=" + c.quarantine + "/evil_"));
      EXPECT_THAT(rec, HasSubstr(refusedLinkError(c.refusedLink)));
    } else {
      const std::string rec = lastRecord(*proc, copied);
      ASSERT_FALSE(rec.empty()) << proc->Output();
      const auto at = rec.find(" dest=") + 6;
      const std::string dest = rec.substr(at, rec.find(" status=") - at);
      EXPECT_EQ(fs::path(dest).parent_path(), fs::path(c.quarantine));
      EXPECT_EQ(Slurp(c.copiesIn + "/" + fs::path(dest).filename().string()), Slurp(evil));
      // Only the first copy went to the renamed directory.
      if (fs::exists(pub("failed.1"))) {
        EXPECT_EQ(filesUnder(pub("failed.1")).size(), 1u);
      }
    }
    for (const auto& d : c.untouched) EXPECT_EQ(filesUnder(d), std::vector<std::string>{}) << d;
    ExpectNormalFilesStillArrive(*proc, 0);
    ExpectOrderlyStop(*proc);
    // The next case starts from a fresh tree.
    fs::remove_all(pub_);
    fs::remove_all(rootDir);
    fs::remove_all(mnt);
  }
}

// The parent of the JSON directory is swapped for the user's link to a
// tree holding json/evil.json, between the event and the reads of the file.
TEST_F(SwappedPathsE2E, ASwappedParentOfTheWatchedDirectoryIsNeverFollowed) {
  struct Case {
    const char* what;
    bool ownedByUser;  // the tree the link points to
    bool duringBackoff;
  } cases[] = {
      {"within the debounce, link to a root tree", false, false},
      {"within the debounce, link to the user's tree", true, false},
      {"during a back-off wait, link to a root tree", false, true},
      {"during a back-off wait, link to the user's tree", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string tree = c.ownedByUser ? pub("mine") : run_.box.Work("roottree");
    fs::create_directories(tree + "/json");
    WriteFile(tree + "/json/evil.json", "{\"caseheadword\":\"SECRET of the other tree\"}");
    chmod((tree + "/json/evil.json").c_str(), 0600);
    if (c.ownedByUser) userDir(tree);
    configure(pub("in/json"), run_.box.Work("pdf"), pub("failed"));
    // The API is down (503, tried again) until the swap is undone.
    std::atomic<bool> up{!c.duringBackoff};
    server_.SetHandler([&up](const RecordedRequest&) {
      return up ? Reply::With(201, "created") : Reply::With(503, "busy");
    });
    auto proc = run_.Start();
    const std::string evil = run_.jsonDir + "/evil.json";
    WriteFile(evil, "{\"caseheadword\":\"real\"}");
    const std::string attempt = "msg=\"Upload attempt failed\" file=" + evil;
    if (c.duringBackoff) {
      ASSERT_TRUE(DaemonRun::WaitCount(*proc, attempt, 1, 20s)) << proc->Output();
    }
    fs::rename(pub("in"), pub("in.real"));
    userLink(tree, pub("in"));
    // Every later look at the file (hash, emptiness check, body) meets the
    // link and goes no further: the attempt fails, to be tried again.
    const std::string refused = refusedLinkError(pub("in"));
    ASSERT_TRUE(waitRecord(*proc, "level=WARN " + attempt, refused, 30s)) << proc->Output();
    if (!c.duringBackoff) {
      EXPECT_THAT(
          lastRecord(*proc, "level=WARN msg=\"HashCache: failed to hash file, assuming changed\""),
          HasSubstr("file=" + evil + " " + refused));
    }
    // Undone: the next attempt sends the real file.
    fs::remove(pub("in"));
    fs::rename(pub("in.real"), pub("in"));
    up = true;
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, "file=" + evil + " status=uploaded", 1, 40s))
        << proc->Output();
    for (const auto& q : server_.Requests()) {
      EXPECT_THAT(q.body, Not(HasSubstr("SECRET"))) << c.what;
    }
    EXPECT_EQ(filesUnder(tree), std::vector<std::string>{"json/evil.json"});
    EXPECT_TRUE(fs::is_empty(pub("failed")));
    ExpectNormalFilesStillArrive(*proc, 1);
    ExpectOrderlyStop(*proc);
    fs::remove_all(pub_);
    fs::remove_all(tree);
  }
}

}  // namespace
}  // namespace tavo::testing
