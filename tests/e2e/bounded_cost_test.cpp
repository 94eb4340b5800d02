// What a file costs the daemon is bounded by time, not by its size: SIGTERM
// ends it at once whatever it is hashing, and a quarantine copy writes only
// the data of a sparse record and is not started when it cannot fit. A
// record costs the memory it was charged for: one that a user makes larger
// while it waits for room is not read beyond the size it had.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "e2e/hostile.h"
#include "support/daemon_run.h"
#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A sparse file of `size` bytes whose only data is `head` at its start.
void writeSparse(const std::string& path, const std::string& head, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

blkcnt_t blocksOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

using BoundedCostE2E = HostileDaemonTest;

constexpr uid_t kNobody = 65534;

// A record of exactly 8 MiB, the largest read: two of them take the whole
// record budget.
std::string fullSizeRecord(const std::string& title) {
  std::string r = "{\"caseinfo\":\"" + title + "\",\"padding\":\"";
  r.append((8u << 20) - r.size() - 2, 'x');
  return r + "\"}";
}

// A dense file of `size` bytes (holes are not read when hashing) starting
// with `head`.
void writeDense(const std::string& path, const std::string& head, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::string block(16 << 20, '\0');
  head.copy(block.data(), head.size());
  for (off_t at = 0; at < size; at += static_cast<off_t>(block.size())) {
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    block.replace(0, head.size(), head.size(), '\0');
  }
  close(fd);
}

TEST_F(BoundedCostE2E, SigtermDuringTheHashOfAHugeFileEndsTheDaemonAtOnce) {
  const std::string huge = run_.pdfDir + "/HUGE-1_scan.pdf";
  auto proc = run_.Start();
  // 2 GiB of data to hash: more than a second at the fastest.
  writeDense(huge + ".tmp", "%PDF-1.4", off_t{2} << 30);
  fs::rename(huge + ".tmp", huge);
  ASSERT_TRUE(
      DaemonRun::WaitCount(*proc, "msg=\"Debouncer: File event triggered\" file=" + huge, 1, 15s))
      << proc->Output();
  std::this_thread::sleep_for(200ms);  // into the hashing
  const auto start = std::chrono::steady_clock::now();
  RunResult r = DaemonRun::Stop(*proc, SIGTERM);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.out;
  // Two seconds on the device; sanitizers and shared cores get more room.
  EXPECT_LT(took, 10s);
  const auto records = LogRecords(r.out);
  EXPECT_THAT(r.out, HasSubstr("level=WARN msg=\"Pending file not uploaded\" file=" + huge +
                               " reason=\"context canceled\" status=cancelled\n"));
  EXPECT_EQ(records.back(), kFinished);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BoundedCostE2E, QuarantineCopyOfASparseRecordWritesOnlyItsData) {
  const std::string sparse = run_.pdfDir + "/SPARSE-1_scan.pdf";
  auto proc = run_.Start();
  // Refused by the API (its title is in the first bytes), then copied.
  writeSparse(sparse + ".tmp", "%PDF-1.4 REFUSE", off_t{256} << 20);
  fs::rename(sparse + ".tmp", sparse);
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, " status=failed_quarantined_copy\n", 1, 60s))
      << proc->Output();
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(run_.quarantine)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fs::file_size(copies[0]), fs::file_size(sparse));
  EXPECT_EQ(blocksOf(copies[0]), blocksOf(sparse));
  ExpectNormalFilesStillArrive(*proc, 0);
  ExpectOrderlyStop(*proc);
}

TEST_F(BoundedCostE2E, RecordGrownInPlaceWhileItWaitsIsNotReadBeyondItsSize) {
  // Two full-size records hold the budget until the test lets the API
  // answer them.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  server_.SetHandler([answered](const RecordedRequest& q) {
    if (q.body.find("HOLD") != std::string::npos) answered.wait_for(60s);
    return Reply::With(201, "created");
  });
  // Another user's directory and record.
  ASSERT_EQ(chown(run_.jsonDir.c_str(), kNobody, kNobody), 0);
  const std::string grown = run_.jsonDir + "/grown.json";
  auto proc = run_.Start();
  for (const char* name : {"/hold-1.json", "/hold-2.json"}) {
    WriteFile(run_.jsonDir + name + std::string(".tmp"), fullSizeRecord("HOLD"));
    fs::rename(run_.jsonDir + name + std::string(".tmp"), run_.jsonDir + name);
  }
  for (auto end = std::chrono::steady_clock::now() + 60s;
       server_.Requests().size() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server_.Requests().size(), 2u) << proc->Output();
  WriteFile(grown, "{\"caseheadword\":\"tiny\"}");
  ASSERT_EQ(chown(grown.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(
      DaemonRun::WaitCount(*proc, "msg=\"Debouncer: File event triggered\" file=" + grown, 1, 15s))
      << proc->Output();
  std::this_thread::sleep_for(300ms);  // opened, charged for 23 bytes, waiting for room
  // Rewritten in place: the same file, 2 MiB now.
  WriteFile(grown,
            "{\"caseheadword\":\"grown\",\"caseinfo\":\"" + std::string(2u << 20, 'g') + "\"}");
  answer.set_value();
  EXPECT_TRUE(DaemonRun::WaitCount(*proc,
                                   "level=WARN msg=\"Upload attempt failed\" file=" + grown +
                                       " attempt=1 error=\"" + grown +
                                       ": file changed size while it was read\"\n",
                                   1, 15s))
      << proc->Output();
  // The record is sent as it now is (by a later attempt or the newer
  // version), never as read beyond its size with the old charge.
  ASSERT_TRUE(DaemonRun::WaitCount(*proc, "file=" + grown + kUploaded, 1, 30s)) << proc->Output();
  const std::string head = "{\"incidentDescription\":\"";
  const uint64_t grownBody =
      head.size() + (2u << 20) + std::string("\",\"incidentTitle\":\"grown\"}").size();
  const auto reqs = server_.Requests();
  ASSERT_GE(reqs.size(), 3u);
  for (std::size_t i = 2; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].body.substr(0, head.size() + 3), head + "ggg");
    EXPECT_EQ(reqs[i].bodySize, grownBody);
  }
  int uploaded = 0;
  for (const auto& r : LogRecords(proc->Output())) uploaded += r.ends_with(" status=uploaded");
  ExpectNormalFilesStillArrive(*proc, uploaded);
  ExpectOrderlyStop(*proc);
}

}  // namespace
}  // namespace tavo::testing
