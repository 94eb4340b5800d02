#include "upload/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/captured_log.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;

// 31 January 2024, 14:25:01 in the local time zone.
std::chrono::system_clock::time_point fixedNow() {
  return testing::LocalTime(2024, 1, 31, 14, 25, 1);
}

TEST(QuarantineName, StemStampExtension) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c : {Case{"/data/json/incident.json", "incident_20240131-142501.json"},
                        Case{"/data/pdf/ABC-123_report.pdf", "ABC-123_report_20240131-142501.pdf"},
                        Case{"/data/json/archive.tar.json", "archive.tar_20240131-142501.json"},
                        Case{"/data/json/README", "README_20240131-142501"},
                        Case{"/data/json/.env", "_20240131-142501.env"}}) {
    EXPECT_EQ(quarantineName(c.path, fixedNow()), c.name);
  }
}

// A copy is never more readable than its original: the record's own bits
// within 0644, and no read bit for a class that some directory on the
// record's path keeps out.
TEST(QuarantineCopy, ModeKeepsOnlyWhatTheOriginalsPathLetsThrough) {
  struct Case {
    unsigned dirMode, fileMode, copyMode;
  } cases[] = {
      {0700, 0644, 0600}, {0700, 0640, 0600}, {0700, 0600, 0600}, {0750, 0644, 0640},
      {0750, 0640, 0640}, {0750, 0600, 0600}, {0755, 0644, 0644}, {0755, 0640, 0640},
      {0755, 0600, 0600}, {0711, 0644, 0644},  // searchable without listing: the record is readable
      {0705, 0644, 0604},                      // group kept out, others let through
  };
  const mode_t oldMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "dir 0" << c.dirMode << ", file 0" << c.fileMode);
    testing::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // made private
    // The private directory sits above the record's own directory: every
    // directory on the path counts, not only the nearest.
    const std::string dir = tmp.Join("outer/in");
    std::filesystem::create_directories(dir);
    const std::string record = dir + "/incident.json";
    testing::TempDir q;
    FILE* f = std::fopen(record.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(record.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(tmp.Join("outer").c_str(), c.dirMode), 0);
    testing::CapturedLog log;
    copyToQuarantine(q.path(), record, fixedNow(), log.logger());
    ::chmod(tmp.Join("outer").c_str(), 0755);
    struct stat st {};
    const std::string copy = q.Join("incident_20240131-142501.json");
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_mode & 0777, c.copyMode);
  }
  ::umask(oldMask);
}

// A version refused again (a crash sent it once more) keeps the one copy
// it has, when it was changed before this run; a copy of other bytes, or of
// another record, or a version changed during this run gets a copy of its
// own.
TEST(QuarantineCopy, OneCopyOfAVersionChangedBeforeTheRun) {
  const auto earlier = testing::LocalTime(2024, 1, 31, 14, 24, 30);
  struct Case {
    const char* name;
    const char* there;  // the copy already in quarantine (name, bytes)
    const char* thereBytes;
    bool changedBeforeRun;
    bool copied;  // a new copy is made
  } cases[] = {
      {"same bytes, before the run", "incident_20240131-142430.json", "{\"a\":1}", true, false},
      {"same bytes, during the run", "incident_20240131-142430.json", "{\"a\":1}", false, true},
      {"other bytes", "incident_20240131-142430.json", "{\"a\":2}", true, true},
      {"same size, other bytes", "incident_20240131-142430.json", "{\"a\":3}", true, true},
      {"another record's copy", "incident2_20240131-142430.json", "{\"a\":1}", true, true},
      {"not a copy's name", "incident.json", "{\"a\":1}", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp, q;
    const std::string record = tmp.Join("incident.json");
    std::ofstream(record) << "{\"a\":1}";
    std::ofstream(q.Join(c.there)) << c.thereBytes;
    testing::CapturedLog log;
    const auto runStart = c.changedBeforeRun ? std::chrono::system_clock::now() + 1h
                                             : std::chrono::system_clock::now() - 1h;
    auto got = copyToQuarantine(q.path(), record, fixedNow(), log.logger(), {}, nullptr, runStart);
    ASSERT_TRUE(got.has_value());
    const std::string made = "incident_20240131-142501.json";
    EXPECT_EQ(std::filesystem::exists(q.Join(made)), c.copied);
    EXPECT_EQ(got->name, c.copied ? made : c.there);
    EXPECT_EQ(got->at, c.copied ? fixedNow() : earlier);
    if (!c.copied) {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                 "level=INFO msg=\"Failed file already in quarantine\" file=" +
                                 record + " dest=" + q.Join(c.there)});
    }
  }
}

TEST(QuarantineName, StampIsInTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  // 31 January 2024, 22:25:01 UTC is 01:25:01 on 1 February there.
  const auto t = std::chrono::system_clock::from_time_t(1706739901);
  EXPECT_EQ(quarantineName("/data/json/incident.json", t), "incident_20240201-012501.json");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The time in a copy's name is read back as it was written; other names
// carry none.
TEST(QuarantineName, StampIsReadBackFromTheName) {
  const auto t = testing::LocalTime(2024, 1, 31, 14, 25, 1);
  for (const char* path : {"/d/incident.json", "/d/ABC-123_report.pdf", "/d/archive.tar.json",
                           "/d/README", "/d/.env"}) {
    SCOPED_TRACE(path);
    const std::string name = quarantineName(path, t);
    EXPECT_EQ(quarantineStampOf(name), t);
    EXPECT_EQ(quarantineStampKey(name), 20240131142501u);
  }
  EXPECT_LT(*quarantineStampKey("a_20240131-142501.json"),
            *quarantineStampKey("a_20240201-000000"));
  for (const char* other : {"note.txt", "a_2024013-142501.json", "a-20240131-142501.json",
                            "a_20240131x142501.json", "a_2024o131-142501.json", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(quarantineStampOf(other), std::nullopt);
  }
}

}  // namespace
}  // namespace tavo::upload
