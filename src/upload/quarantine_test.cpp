#include "upload/quarantine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/local_time.h"

namespace tavo::upload {
namespace {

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

}  // namespace
}  // namespace tavo::upload
