// The daemon runs as root while other programs write its directories, so
// every entry there is outside input. Links, FIFOs, sockets, directories,
// huge files, private records and a quarantine directory prepared by
// someone else: each is handled without leaking, blocking or losing a
// later record, and SIGTERM still ends the daemon in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

std::string sha256Hex(const std::vector<std::string_view>& pieces, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(md.get(), pieces[0].data(), pieces[0].size());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  EVP_DigestUpdate(md.get(), pieces[1].data(), pieces[1].size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

using HostileFilesE2E = HostileDaemonTest;

TEST_F(HostileFilesE2E, EntriesThatAreNotRegularFilesAreSkippedAndNothingStalls) {
  const std::string secret = run_.box.Work("secret");
  WriteFile(secret, "root only: the API must never see this");
  chmod(secret.c_str(), 0600);
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"symlink to a root-only file",
       {run_.pdfDir + "/leak.pdf", run_.jsonDir + "/leak.json"},
       [&](const std::string& p) { ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0); }},
      {"symlink to /dev/zero",
       {run_.jsonDir + "/z.json"},
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
      // More FIFOs than the daemon has worker threads.
      {"FIFO",
       {run_.jsonDir + "/a.json", run_.jsonDir + "/b.json", run_.jsonDir + "/c.json",
        run_.jsonDir + "/d.json", run_.pdfDir + "/e.pdf"},
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
      {"socket",
       {run_.jsonDir + "/s.json"},
       [](const std::string& p) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         p.copy(addr.sun_path, sizeof addr.sun_path - 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       }},
      {"directory",
       {run_.jsonDir + "/x.json"},
       [](const std::string& p) { fs::create_directory(p); }},
  };
  auto proc = run_.Start();
  for (const auto& c : cases) {
    for (const auto& p : c.paths) c.make(p);
  }
  ExpectNormalFilesStillArrive(*proc, 0);
  for (const auto& c : cases) {
    for (const auto& p : c.paths) {
      EXPECT_TRUE(DaemonRun::WaitCount(*proc, kSkip + p + "\n", 1, 5s)) << c.what << " " << p;
      EXPECT_EQ(proc->CountOutput(kSkip + p + "\n"), 1) << c.what;
      // Nothing else happens to it: no upload, retry or copy.
      EXPECT_EQ(proc->CountOutput("file=" + p + " "), 0) << c.what << "\n" << proc->Output();
    }
  }
  EXPECT_EQ(server_.Requests().size(), 2u);
  for (const auto& q : server_.Requests()) EXPECT_THAT(q.body, Not(HasSubstr("root only")));
  EXPECT_TRUE(fs::is_empty(run_.quarantine));
  ExpectOrderlyStop(*proc);
}

TEST_F(HostileFilesE2E, SparseGigabytePdfArrivesIntactInBoundedMemory) {
  const std::string path = run_.pdfDir + "/BIG-1_scan.pdf";
  auto proc = run_.Start();
  {
    std::ofstream out(path, std::ios::binary);
    out << "%PDF-1.4 start";
    out.seekp((1 << 30) - 5);
    out << "%%EOF";
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, kUploaded, 1, 120s)) << proc->Output();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The form's framing around the file's exact bytes.
  const std::string& q = reqs[0].body;
  const std::string boundary = reqs[0].Header("Content-Type").substr(30);
  const std::string head =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\nBIG 1\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"BIG-1_scan.pdf\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(q.substr(0, head.size() + 14), head + "%PDF-1.4 start");
  EXPECT_EQ(reqs[0].bodySize, head.size() + (1u << 30) + tail.size());
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].bodySize));
  EXPECT_EQ(reqs[0].bodySha256, sha256Hex({head, tail}, path));
  // Streamed, never held: far below the file's size (sanitizer builds
  // included, whose own overhead is counted here).
  EXPECT_LT(PeakRssKiB(proc->pid()), 400 * 1024);
  ExpectNormalFilesStillArrive(*proc, 1);
  ExpectOrderlyStop(*proc);
}

// A record that other users cannot reach, because a directory on its path
// keeps them out, gets a copy they cannot read either: the copy keeps only
// the read bits that every directory on the record's path lets through.
TEST_F(HostileFilesE2E, QuarantineCopiesAreNoMoreReadableThanTheirRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  // The user who writes the records owns the watched directory and sets
  // its mode; the daemon (root) reaches it whatever the mode.
  ASSERT_EQ(chown(run_.jsonDir.c_str(), kNobody, kNobody), 0);
  struct Case {
    const char* name;
    unsigned dirMode, mode, wantCopyMode;
  } cases[] = {
      {"in-0700.json", 0700, 0644, 0600},
      {"in-0750.json", 0750, 0644, 0640},
      {"in-0755.json", 0755, 0640, 0640},
      {"in-0755-shared.json", 0755, 0644, 0644},
  };
  auto proc = run_.Start();
  int copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(run_.jsonDir.c_str(), c.dirMode), 0);
    const std::string path = run_.jsonDir + "/" + c.name;
    WriteFile(path + ".tmp", refusedRecord(c.name));
    ASSERT_EQ(chown((path + ".tmp").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod((path + ".tmp").c_str(), c.mode), 0);
    fs::rename(path + ".tmp", path);
    ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", ++copies, 20s))
        << proc->Output();
    std::string rec;
    for (const auto& r : LogRecords(proc->Output())) {
      if (r.rfind("level=INFO msg=\"Copied failed file to quarantine\" file=" + path, 0) == 0)
        rec = r;
    }
    ASSERT_FALSE(rec.empty());
    const std::string dest =
        rec.substr(rec.find(" dest=") + 6, rec.find(" status=") - rec.find(" dest=") - 6);
    struct stat st {};
    ASSERT_EQ(lstat(dest.c_str(), &st), 0) << dest;
    EXPECT_EQ(st.st_mode & 0777, c.wantCopyMode);
    EXPECT_EQ(Slurp(dest), Slurp(path));
  }
  ASSERT_EQ(chmod(run_.jsonDir.c_str(), 0755), 0);
  ExpectNormalFilesStillArrive(*proc, 0);
  ExpectOrderlyStop(*proc);
}

TEST_F(HostileFilesE2E, QuarantineCopiesArePrivateAndNeverFollowAPlantedLink) {
  const std::string victim = run_.box.Work("victim");
  WriteFile(victim, "must stay");
  // Links under every name the copy of planted.json can get in the next
  // half minute.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t < now + 30; ++t) {
    ASSERT_EQ(
        symlink(victim.c_str(), (run_.quarantine + "/" + copyName("planted", ".json", t)).c_str()),
        0);
  }
  struct Case {
    const char* name;
    unsigned mode;
    unsigned wantCopyMode;
  } cases[] = {
      {"private.json", 0600, 0600}, {"shared.json", 0644, 0644}, {"planted.json", 0640, 0640}};
  auto proc = run_.Start();
  for (const auto& c : cases) {
    const std::string path = run_.jsonDir + "/" + c.name;
    WriteFile(path + ".tmp", refusedRecord(c.name));
    chmod((path + ".tmp").c_str(), c.mode);
    fs::rename(path + ".tmp", path);
  }
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 3, 20s))
      << proc->Output();
  for (const auto& c : cases) {
    const std::string path = run_.jsonDir + "/" + c.name;
    std::string rec;
    for (const auto& r : LogRecords(proc->Output())) {
      if (r.rfind("level=INFO msg=\"Copied failed file to quarantine\" file=" + path, 0) == 0)
        rec = r;
    }
    ASSERT_FALSE(rec.empty()) << c.name;
    const std::string dest =
        rec.substr(rec.find(" dest=") + 6, rec.find(" status=") - rec.find(" dest=") - 6);
    struct stat st {};
    ASSERT_EQ(lstat(dest.c_str(), &st), 0) << dest;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << dest;
    EXPECT_EQ(st.st_mode & 0777, c.wantCopyMode) << c.name;
    EXPECT_EQ(Slurp(dest), Slurp(path)) << c.name;
  }
  EXPECT_EQ(Slurp(victim), "must stay");
  for (const auto& e : fs::directory_iterator(run_.quarantine)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
  }
  ExpectNormalFilesStillArrive(*proc, 0);
  ExpectOrderlyStop(*proc);
}

TEST_F(HostileFilesE2E, FullQuarantineFileSystemLeavesNoPartialCopy) {
  run_.box.MountTmpfs(run_.quarantine, 128 * 1024);
  auto proc = run_.Start();
  const std::string inside = "/proc/" + std::to_string(proc->pid()) + "/root" + run_.quarantine;
  const std::string big = run_.jsonDir + "/big.json";
  WriteFile(big, refusedRecord(std::string(1 << 20, 'x')));
  ASSERT_TRUE(
      DaemonRun::WaitCount(*proc, "msg=\"Failed to copy file to quarantine\" file=" + big, 1, 20s))
      << proc->Output();
  EXPECT_THAT(proc->Output(), HasSubstr("no space left on device"));
  // Not started at all: the check comes before the first byte.
  EXPECT_THAT(proc->Output(), HasSubstr(" free)\""));
  EXPECT_TRUE(fs::is_empty(inside)) << "a partial copy or temporary file remained";
  // The space came back: a small refused record is copied whole.
  const std::string small = run_.jsonDir + "/small.json";
  WriteFile(small, refusedRecord("tiny"));
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 1, 20s))
      << proc->Output();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inside)) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Slurp(inside + "/" + names[0]), Slurp(small));
  ExpectNormalFilesStillArrive(*proc, 0);
  ExpectOrderlyStop(*proc);
}

}  // namespace
}  // namespace tavo::testing
