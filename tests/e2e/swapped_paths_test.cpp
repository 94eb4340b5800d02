// Users who can write a directory above the watched or quarantine
// directories swap parts of the path while the daemon runs as root: a link
// of theirs in place of the quarantine directory or of a parent, within the
// debounce or during a back-off wait. Root never follows such a link: it
// reads, sends and writes nothing outside the configured directories, logs
// the step's record naming the refused link and goes on with later files.
// A link of root's own, a quarantine directory renamed and made anew, and a
// directory a user swapped in keep working. Where the user owns the parent,
// the swap is made between a stop and the next start as well, and a link
// of root's that the user renames into place is not followed either.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// Runs `act` in a child process as uid and gid 65534; true when it
// returned true there.
bool asUser(const std::function<bool()>& act) {
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && act();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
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

// pub/ belongs to the user, who may rename anything in it: the operator's
// own entries there included. The secret directory is root's alone.
class UserParentE2E : public HostileDaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The user reaches pub/ (search permission on the way).
    chmod(fs::path(run_.box.Work()).parent_path().c_str(), 0711);
    chmod(run_.box.Work().c_str(), 0711);
    pub_ = run_.box.Work("pub");
    secret_ = run_.box.Work("secret");
    fs::remove_all(pub_);
    fs::remove_all(secret_);
    fs::create_directories(pub_);
    ASSERT_EQ(chown(pub_.c_str(), kNobody, kNobody), 0);
    fs::create_directories(secret_);
    chmod(secret_.c_str(), 0700);
    HostileDaemonTest::SetUp();
  }
  std::string pub(const std::string& name) const { return pub_ + "/" + name; }

  // What the user does with a part of the path: `swap` names how.
  enum class Swap { UsersLink, RootsLinkRenamed };
  void swapFor(Swap how, const std::string& name) {
    if (how == Swap::RootsLinkRenamed) rootLink(secret_, pub("archive"));
    const std::string at = pub(name);
    const std::string archive = pub("archive");
    const std::string secret = secret_;
    ASSERT_TRUE(asUser([&] {
      if (std::rename(at.c_str(), (at + ".old").c_str()) != 0) return false;
      if (how == Swap::UsersLink) return symlink(secret.c_str(), at.c_str()) == 0;
      return std::rename(archive.c_str(), at.c_str()) == 0;
    }));
  }
  static std::string refusal(Swap how, const std::string& link) {
    return link + (how == Swap::UsersLink
                       ? ": symbolic link owned by uid 65534 refused"
                       : ": symbolic link in a directory writable by others refused");
  }
  // Nothing at all was made or probed in the secret directory.
  void expectSecretUntouched() {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(secret_)) {
      entries.push_back(e.path().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{});
  }

  std::string pub_, secret_;
};

// Between a stop and the next start the user swaps the parent of every
// configured directory: neither the daemon nor `validate` makes in/,
// failed/ or a probe behind the link, and the daemon watches nothing.
TEST_F(UserParentE2E, ParentSwappedBeforeTheStartIsRefused) {
  for (Swap how : {Swap::UsersLink, Swap::RootsLinkRenamed}) {
    for (const char* command : {"daemon", "validate"}) {
      SCOPED_TRACE(std::string(command) + (how == Swap::UsersLink ? ", user's link" : ", renamed"));
      SetUp();
      run_.quarantine = pub("x/failed");
      run_.Configure(server_.Url(), pub("x/in/json"), pub("x/in/pdf"));
      // A first start as the operator set it up makes the directories.
      auto first = run_.Start();
      ASSERT_TRUE(first->WaitForOutput("msg=\"File watcher started\"", 20s)) << first->Output();
      ASSERT_EQ(DaemonRun::Stop(*first, SIGTERM).status, 0);
      swapFor(how, "x");
      const std::string link = refusal(how, pub("x"));
      std::string problems;
      for (const char* key : {"pdf_dir", "json_dir", "quarantine_dir"}) {
        problems += std::string(problems.empty() ? "" : "; ") + key +
                    " is not writable: directory could not be created/found: " + link;
      }
      RunResult r = run_.box.Run({command}, "", 30s);
      EXPECT_EQ(r.status, 1);
      if (std::string(command) == "validate") {
        EXPECT_EQ(r.out, "Configuration is invalid: invalid configuration: " + problems + "\n");
      } else {
        EXPECT_THAT(r.out, HasSubstr("level=ERROR msg=\"Invalid config. Please run 'tavo-connect "
                                     "validate'.\" error=\"invalid configuration: " +
                                     problems + "\"\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("File watcher started")));
      }
      expectSecretUntouched();
    }
  }
}

// While the daemon runs the user swaps the quarantine directory for root's
// link renamed into place: no copy goes where it points.
TEST_F(UserParentE2E, RootsLinkRenamedIntoPlaceGetsNoCopy) {
  fs::create_directories(pub("failed"));
  run_.quarantine = pub("failed");
  run_.Configure(server_.Url());
  auto proc = run_.Start();
  WriteFile(run_.jsonDir + "/first.json", refusedRecord("first"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 1, 20s))
      << proc->Output();
  swapFor(Swap::RootsLinkRenamed, "failed");
  const std::string evil = run_.jsonDir + "/evil.json";
  WriteFile(evil, refusedRecord("user bytes"));
  const std::string failed = "level=ERROR msg=\"Failed to copy file to quarantine\" file=" + evil;
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, failed, 1, 20s)) << proc->Output();
  EXPECT_THAT(lastRecord(*proc, failed),
              HasSubstr("error=\"" + refusal(Swap::RootsLinkRenamed, pub("failed")) + "\""));
  expectSecretUntouched();
  ExpectNormalFilesStillArrive(*proc, 0);
  ExpectOrderlyStop(*proc);
}

// After lost events the rescan lists the directories again: a parent the
// user swapped for a link meanwhile is not listed through it, and no name
// of the root-only directory reaches the log.
TEST_F(UserParentE2E, RescanNeverListsThroughTheUsersLink) {
  run_.Configure(server_.Url(), pub("in/json"), run_.pdfDir);
  fs::create_directories(pub("in/json"));
  auto proc = run_.Start();
  WriteFile(pub("in/json/early.json"), "{\"caseheadword\":\"early\"}");
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, kUploaded, 1, 20s)) << proc->Output();
  fs::create_directories(secret_ + "/json");
  WriteFile(secret_ + "/json/root-only-name.json", "{\"caseheadword\":\"SECRET\"}");

  proc->Signal(SIGSTOP);
  swapFor(Swap::UsersLink, "in");  // pub/in.old/json is still the watched directory
  const std::string p = pub("in.old/json/noise-p"), q = pub("in.old/json/noise-q");
  WriteFile(p, "");
  WriteFile(q, "");
  int limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  for (int i = 0; i < limit + 100; ++i) chmod((i % 2 ? p : q).c_str(), 0600 + (i % 2));
  proc->Signal(SIGCONT);

  const std::string cannot =
      "level=WARN msg=\"Cannot rescan watched directory\" dir=" + pub("in/json") + " error=\"" +
      refusal(Swap::UsersLink, pub("in")) + "\"";
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, cannot, 1, 60s)) << proc->Output();
  // The other directory is rescanned as usual.
  EXPECT_TRUE(DaemonRun::WaitCount(
      *proc, "msg=\"Rescanning watched directory after lost events\" dir=" + run_.pdfDir, 1, 20s));
  std::this_thread::sleep_for(3s);  // longer than the debounce
  EXPECT_THAT(proc->Output(), Not(HasSubstr("root-only-name")));
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(filesUnder(secret_), std::vector<std::string>{"json/root-only-name.json"});
  ExpectOrderlyStop(*proc);
}

}  // namespace
}  // namespace tavo::testing
