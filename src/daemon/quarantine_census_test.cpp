// The count of quarantine copies that need a person, from a real directory.
#include "daemon/quarantine_census.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "support/captured_log.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::LocalTime;

class QuarantineCensusTest : public ::testing::Test {
 protected:
  QuarantineCensus make(std::string dir) {
    return QuarantineCensus([dir] { return dir; }, SystemDirLister(), [this] { return awaited_; },
                            [this] { return changes_.load(); }, log_.logger(), 60s);
  }

  testing::TempDir tmp_;
  testing::CapturedLog log_;
  std::unordered_set<std::string> awaited_;
  std::atomic<uint64_t> changes_{0};
};

// Copies that no redelivery waits for are counted, with the newest time in
// their names (else their status change); what a person moves or removes
// shows at the next listing, at most once a minute unless the daemon
// changed something itself.
TEST_F(QuarantineCensusTest, CountsCopiesNoRedeliveryWaitsForAndListsAtMostOnceAMinute) {
  const std::string q = tmp_.Join("q");
  std::filesystem::create_directory(q);
  for (const char* name : {"a_20240131-142501.json", "b_20240131-150000.json",
                           "ABC-1_report_20240201-090000.pdf", ".partial"}) {
    tmp_.Write(std::string("q/") + name, "x");
  }
  awaited_ = {"a_20240131-142501.json"};
  QuarantineCensus census = make(q);
  EXPECT_EQ(census.Read(), QuarantineCensus::Tally{});  // nothing listed yet
  const auto t0 = QuarantineCensus::Clock::now();
  census.Round(t0);
  EXPECT_EQ(census.Read(), (QuarantineCensus::Tally{2, LocalTime(2024, 2, 1, 9, 0, 0)}));

  // A person removes one and drops a note: not listed again within the
  // minute, unless the daemon changed something.
  std::filesystem::remove(q + "/ABC-1_report_20240201-090000.pdf");
  const auto before = std::chrono::system_clock::now() - 2s;
  tmp_.Write("q/note.txt", "x");
  census.Round(t0 + 30s);
  EXPECT_EQ(census.Read().needPerson, 2u);
  census.Round(t0 + 60s);
  auto tally = census.Read();
  EXPECT_EQ(tally.needPerson, 2u);  // b and the note
  ASSERT_TRUE(tally.newest);
  EXPECT_GE(*tally.newest, before);  // the note's status change time

  // The daemon's own change (the copy it waited for is sent and removed).
  std::filesystem::remove(q + "/a_20240131-142501.json");
  std::filesystem::remove(q + "/note.txt");
  awaited_.clear();
  ++changes_;
  census.Round(t0 + 61s);
  EXPECT_EQ(census.Read(), (QuarantineCensus::Tally{1, LocalTime(2024, 1, 31, 15, 0, 0)}));
  EXPECT_TRUE(log_.Lines().empty());
}

// No quarantine directory yet: nothing needs a person, silently; one that
// cannot be listed keeps the last count with one WARN.
TEST_F(QuarantineCensusTest, AMissingDirectoryHoldsNothingAndAnUnlistableOneWarnsOnce) {
  QuarantineCensus missing = make(tmp_.Join("none"));
  missing.Count();
  EXPECT_EQ(missing.Read(), QuarantineCensus::Tally{});
  EXPECT_TRUE(log_.Lines().empty());

  const std::string file = tmp_.Write("plain", "x");
  QuarantineCensus notADir = make(file);
  notADir.Count();
  notADir.Count();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("level=WARN msg=\"Failed to count quarantine copies\" dir=" + file, 0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace tavo::daemon
