#include "daemon/config_watch.h"

#include <gtest/gtest.h>

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;

// Only the file's own name counts; each event starts the settling again,
// and a settled change is taken once.
TEST(ConfigWatchTest, SettlesAfterTheLastEventForItsOwnName) {
  ConfigWatch w("/etc//norvel-tavo-connect.json", 1s);
  EXPECT_EQ(w.dir(), "/etc");
  const auto t0 = ConfigWatch::Clock::now();
  EXPECT_EQ(w.UntilDue(t0), -1);
  EXPECT_FALSE(w.Noticed(FileEvent{"/etc/hostname", Write}, t0));
  EXPECT_FALSE(w.Noticed(FileEvent{"/etc/norvel-tavo-connect.json.new", Create}, t0));
  EXPECT_EQ(w.UntilDue(t0), -1);

  EXPECT_TRUE(w.Noticed(FileEvent{"/etc/norvel-tavo-connect.json", Create | Rename}, t0));
  EXPECT_TRUE(w.Noticed(FileEvent{"/etc/norvel-tavo-connect.json", Write}, t0 + 600ms));
  EXPECT_EQ(w.UntilDue(t0 + 600ms), 1000);
  EXPECT_FALSE(w.TakeDue(t0 + 1500ms));  // the second event moved it on
  EXPECT_EQ(w.UntilDue(t0 + 1500ms), 100);
  EXPECT_TRUE(w.TakeDue(t0 + 1600ms));
  EXPECT_FALSE(w.TakeDue(t0 + 5s));
  EXPECT_EQ(w.UntilDue(t0 + 5s), -1);

  EXPECT_FALSE(w.TakeAsked());
  w.Ask();
  EXPECT_TRUE(w.TakeAsked());
  EXPECT_FALSE(w.TakeAsked());
}

}  // namespace
}  // namespace tavo::daemon
