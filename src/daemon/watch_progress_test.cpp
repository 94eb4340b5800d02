#include "daemon/watch_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/executor.h"
#include "state/watch_mark.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

using namespace std::chrono_literals;
using Why = CatchUpPlan::Why;

const FileTime T0 = FileTime(std::chrono::seconds(1'700'000'000));

TEST(PlanCatchUp, FollowsTheMarkAndFallsBackToTheBootWhenItCannotBeTrusted) {
  const FileTime now = T0 + 1h, boot = T0 - 1h;
  struct Case {
    const char* name;
    base::Result<std::optional<FileTime>> mark;
    Why why;
    std::optional<FileTime> since;
  };
  const std::vector<Case> cases = {
      {"no mark", std::optional<FileTime>(), Why::FirstStart, std::nullopt},
      {"a mark", std::optional(T0), Why::Mark, T0 - CatchUpSlack},
      {"a mark of now", std::optional(now), Why::Mark, now - CatchUpSlack},
      {"a mark ahead", std::optional(now + 1ms), Why::ClockSetBack, boot},
      {"damaged", base::Error("x: damaged watch mark", std::make_shared<state::MarkUnreadable>()),
       Why::MarkUnreadable, boot},
      {"directory unusable", base::Error("mkdir x: read-only file system"), Why::StateUnusable,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatchUpPlan plan = PlanCatchUp(c.mark, now, boot);
    EXPECT_EQ(plan.why, c.why);
    EXPECT_EQ(plan.since, c.since);
  }
}

// What the plan also goes by: whether a daemon ran here (a missing mark is
// then no first start), the boot the mark was written in (another boot may
// have stamped its first records with a clock still behind the mark), and
// the file system's grain.
TEST(PlanCatchUp, TellsALostMarkAndAnotherBootFromAFirstStart) {
  const FileTime now = T0 + 1h, boot = T0 - 1h;
  const std::string here = "2f0b6c2e-0000-4000-8000-000000000001";
  const std::string other = "2f0b6c2e-0000-4000-8000-000000000002";
  struct Case {
    const char* name;
    std::optional<FileTime> mark;
    MarkFacts facts;
    Why why;
    std::optional<FileTime> since;
  };
  const std::vector<Case> cases = {
      {"no mark, never ran here",
       std::nullopt,
       {false, "", here, 0s},
       Why::FirstStart,
       std::nullopt},
      {"no mark in a directory that was there",
       std::nullopt,
       {true, "", here, 0s},
       Why::MarkMissing,
       boot},
      {"a mark of this boot, exact stamps", T0, {true, here, here, 0s}, Why::Mark, T0},
      {"a mark of this boot, FAT", T0, {true, here, here, 2s}, Why::Mark, T0 - 2s},
      {"a mark of an unknown boot", T0, {true, "", here, 0s}, Why::Mark, T0},
      {"a mark of another boot", T0, {true, other, here, 0s}, Why::NewBoot, T0 - BootClockLag},
      {"a mark of another boot, this one's unknown", T0, {true, other, "", 0s}, Why::Mark, T0},
      {"a mark another boot's orderly shutdown wrote",
       T0,
       {true, other, here, 0s, true},
       Why::Mark,
       T0},
      {"a mark of another boot after this boot began",
       boot + 30min,
       {true, other, here, 0s},
       Why::NewBoot,
       boot + 30min - BootClockLag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatchUpPlan plan = PlanCatchUp(std::optional<FileTime>(c.mark), now, boot, c.facts);
    EXPECT_EQ(plan.why, c.why);
    EXPECT_EQ(plan.since, c.since);
  }
}

// The mark stays at or before every change not dealt with: the floor of the
// read that brought a path holds it back until that path's handler call and
// upload have ended with no newer event meanwhile; a listing under way holds
// it at its own start; after Closing nothing finishes any more.
TEST(WatchProgress, MarkIsTheEarliestOfTheFloorTheUnfinishedAndTheListing) {
  testing::CapturedLog log;
  WatchProgress p(T0, std::nullopt, nullptr, nullptr, log.logger());
  EXPECT_EQ(p.Mark(), T0);
  p.SetFloor(T0 + 10s);
  EXPECT_EQ(p.Mark(), T0 + 10s);

  p.Touched("/in/a.json", T0 + 10s);
  p.SetFloor(T0 + 20s);
  p.Touched("/in/b.json", T0 + 20s);
  p.Touched("/in/a.json", T0 + 20s);  // a second event keeps the first moment
  p.SetFloor(T0 + 30s);
  EXPECT_EQ(p.Mark(), T0 + 10s);

  auto a1 = p.Begin("/in/a.json");
  p.Touched("/in/a.json", T0 + 30s);  // written again while looked at
  p.End(a1);
  EXPECT_EQ(p.Mark(), T0 + 10s) << "a newer version of a is not dealt with";
  auto a2 = p.Begin("/in/a.json");
  p.End(a2);
  EXPECT_EQ(p.Mark(), T0 + 20s);
  p.End(p.Begin("/in/unknown.json"));  // no effect
  p.Hold(T0 + 5s);                     // a listing from T0 + 5 s is under way
  EXPECT_EQ(p.Mark(), T0 + 5s);
  p.Hold(std::nullopt);
  EXPECT_EQ(p.Unfinished(), 1u);

  auto b = p.Begin("/in/b.json");
  p.Closing();
  p.End(b);  // may have ended cancelled
  EXPECT_EQ(p.Mark(), T0 + 20s);
  EXPECT_EQ(p.Unfinished(), 1u);
}

TEST(WatchProgress, ARunWithoutAMarkNeverMarksBeforeItsStartPlusTheSlack) {
  testing::CapturedLog log;
  WatchProgress p(T0, T0 + CatchUpSlack, nullptr, nullptr, log.logger());
  p.Touched("/in/a.json", T0);
  EXPECT_EQ(p.Mark(), T0 + CatchUpSlack);
  p.SetFloor(T0 + 1h);
  EXPECT_EQ(p.Mark(), T0 + CatchUpSlack);
  p.End(p.Begin("/in/a.json"));
  EXPECT_EQ(p.Mark(), T0 + 1h);
}

// Nothing is written while nothing is handed on; a burst is one write per
// interval, and unfinished work brings one more once it has ended.
TEST(WatchProgress, WritesAtMostOncePerIntervalAndOnlyAfterPathsWereHandedOn) {
  testing::TempDir tmp;
  testing::CapturedLog log;
  async::Executor executor(1);
  async::TimerQueue timers(executor);
  state::WatchMark store(tmp.Join("state"), "watch.mark");
  WatchProgress p(T0, std::nullopt, &store, &timers, log.logger(), 200ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.Writes(), 0u) << "idle: nothing written";
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/in/" + std::to_string(i) + ".json";
    p.Touched(path, T0 + 1s);
    if (i != 7) p.End(p.Begin(path));
  }
  p.SetFloor(T0 + 2s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.Writes(), 1u);
  EXPECT_EQ(store.Read()->value(), T0 + 1s);  // held back by 7.json
  p.End(p.Begin("/in/7.json"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.Writes(), 2u);
  EXPECT_EQ(store.Read()->value(), T0 + 2s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.Writes(), 2u) << "idle again: nothing written";
  p.Stop();
  p.SetFloor(T0 + 3s);
  EXPECT_TRUE(p.WriteNow());
  EXPECT_EQ(store.Read()->value(), T0 + 3s);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(WatchProgress, AFailedWriteIsToldOnceUntilOneSucceeds) {
  testing::TempDir tmp;
  testing::CapturedLog log;
  tmp.Write("state", "in the way");
  state::WatchMark store(tmp.Join("state"), "watch.mark");
  WatchProgress p(T0, std::nullopt, &store, nullptr, log.logger());
  EXPECT_FALSE(p.WriteNow());
  EXPECT_FALSE(p.WriteNow());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "level=ERROR msg=\"Failed to write watch mark\" file=" + tmp.Join("state/watch.mark") +
                " error=\"open " + tmp.Join("state") + ": not a directory\"");
}

// A state directory that refuses the mark: one ERROR for the spell, naming
// the runtime copy as `kept` when that was written; the timer keeps trying
// the disk, and once one write worked a new failure is a new spell.
TEST(WatchProgress, ARefusedMarkIsToldOncePerSpellWithTheCopyKept) {
  struct Case {
    const char* name;
    bool runtimeUsable;
  };
  for (const Case& c : {Case{"kept in the runtime directory", true},
                        Case{"the runtime directory unusable too", false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::CapturedLog log;
    const std::string disk = tmp.Join("state"), run = tmp.Join("run");
    const std::string inTheWay = disk + "/watch.mark.tmp/in-the-way";
    std::filesystem::create_directories(inTheWay);
    if (!c.runtimeUsable) tmp.Write("run", "a file where the runtime directory goes");
    async::Executor executor(1);
    async::TimerQueue timers(executor);
    state::WatchMark store(disk, "watch.mark", "boot-here", run);
    WatchProgress p(T0, std::nullopt, &store, &timers, log.logger(), 100ms);
    EXPECT_FALSE(p.WriteNow());
    EXPECT_FALSE(p.WriteNow());
    std::this_thread::sleep_for(350ms);  // the timer tries again, unheard
    const std::string told = "level=ERROR msg=\"Failed to write watch mark\" file=" + disk +
                             "/watch.mark error=\"open " + disk + "/watch.mark: file exists\"" +
                             (c.runtimeUsable ? " kept=" + run + "/watch.mark" : "");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], told);
    EXPECT_EQ(std::filesystem::exists(run + "/watch.mark"), c.runtimeUsable);

    std::filesystem::remove_all(disk + "/watch.mark.tmp");
    for (int i = 0; i < 100 && p.Writes() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(p.Writes(), 1u) << "the timer's retry reached the disk";
    EXPECT_FALSE(std::filesystem::exists(run + "/watch.mark")) << "the copy is gone";
    state::WatchMark reader(disk, "watch.mark", "boot-here", run);
    EXPECT_EQ(reader.Read()->value(), T0);

    std::filesystem::create_directories(inTheWay);
    p.SetFloor(T0 + 1s);
    EXPECT_FALSE(p.WriteNow());
    p.Stop();
    ASSERT_EQ(log.Lines().size(), 2u) << "a new spell";
    EXPECT_EQ(log.Lines()[1], told);
  }
}

// While the redelivery list holds records it could not write down, no mark
// is written, at a stop neither: the last one stays, so the next start
// catches them up. Once the list is written again the timer writes the mark.
TEST(WatchProgress, NoMarkWhileRecordsWaitUnwritten) {
  testing::TempDir tmp;
  testing::CapturedLog log;
  async::Executor executor(1);
  async::TimerQueue timers(executor);
  state::WatchMark store(tmp.Join("state"), "watch.mark", "boot-here");
  WatchProgress p(T0, std::nullopt, &store, &timers, log.logger(), 100ms);
  ASSERT_TRUE(p.WriteNow());
  std::atomic<bool> unsaved{true};
  p.HoldWhile([&unsaved] { return unsaved.load(); });
  p.SetFloor(T0 + 5s);
  EXPECT_FALSE(p.WriteNow());
  EXPECT_FALSE(p.WriteNow(/*atStop=*/true));
  std::this_thread::sleep_for(250ms);  // timer rounds, held too
  EXPECT_EQ(p.Writes(), 1u);
  state::WatchMark reader(tmp.Join("state"), "watch.mark", "boot-here");
  EXPECT_EQ(reader.Read()->value(), T0);
  EXPECT_TRUE(log.Lines().empty()) << "held, not failed";

  unsaved = false;
  for (int i = 0; i < 100 && p.Writes() == 1; ++i) std::this_thread::sleep_for(10ms);
  p.Stop();
  EXPECT_EQ(p.Writes(), 2u) << "the timer wrote it once the list was written";
  EXPECT_EQ(reader.Read()->value(), T0 + 5s);
}

TEST(FormatRFC3339, SecondsInTheLocalZone) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(T0 + 999ms), "2023-11-14T23:13:20+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(T0), "2023-11-14T22:13:20Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavo::daemon
