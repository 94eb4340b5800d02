#include "daemon/catch_up.h"

#include <algorithm>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/dir_lister.h"

namespace tavo::daemon {

namespace {

base::Logger& log() { return base::ProcessLog(); }

}  // namespace

CatchUpPlan planCatchUp(state::WatchMark& store, FileTime now, const config::Config& cfg) {
  auto mark = store.Read();
  MarkFacts facts{store.RanBefore(), store.MarkBoot(), BootId(), FileTime::duration::zero(),
                  store.MarkAtStop()};
  for (const std::string& dir : {cfg.json_dir, cfg.pdf_dir}) {
    if (!dir.empty()) facts.slack = std::max(facts.slack, ChangeTimeGrain(base::CleanPath(dir)));
  }
  CatchUpPlan plan = PlanCatchUp(mark, now, BootTime(), facts);
  using Why = CatchUpPlan::Why;
  switch (plan.why) {
    case Why::StateUnusable:
      log().Warn("Watch mark unavailable, files changed while not watching are not caught up",
                 {{"file", store.path()}, {"error", mark.error().Message()}});
      break;
    case Why::MarkUnreadable:
      log().Warn("Watch mark unreadable, catching up on files changed since boot",
                 {{"file", store.path()}, {"error", mark.error().Message()}});
      break;
    case Why::ClockSetBack:
      log().Warn(
          "Watch mark is in the future (clock set back), catching up on files changed "
          "since boot",
          {{"mark", FormatRFC3339(**mark)}, {"now", FormatRFC3339(now)}});
      break;
    case Why::MarkMissing:
      log().Error("Watch mark missing, catching up on files changed since boot",
                  {{"file", store.path()}});
      break;
    case Why::NewBoot:
      log().Info(
          "Watch mark is from an earlier boot, catching up on files changed up to an "
          "hour before it",
          {{"mark", FormatRFC3339(**mark)}});
      break;
    case Why::Mark:
      // The disk's mark is not the one written last: say whence it came.
      if (store.MarkKeptForBoot()) {
        log().Info(
            "Watch mark read from this boot's copy, the state directory refused the last one",
            {{"file", store.runtimePath()}});
      }
      break;
    case Why::FirstStart:
      break;
  }
  return plan;
}

// Begins the listing the plan asks for, once the watches are in place (so
// that nothing written meanwhile is missed), and writes the first mark.
void startCatchUp(const CatchUpPlan& plan, Rescan& rescan, WatchProgress& progress,
                  redelivery::Redelivery& redelivery) {
  using Why = CatchUpPlan::Why;
  if (plan.since) {
    // A record waiting for redelivery is settled by the redelivery (a
    // version written while the daemon was down is handed on by it):
    // handing it on here too would send it twice. The drain runs beside
    // this listing and strikes what it sent, so the test is on the list as
    // it was read, not as it is now. The listing is done before the loop
    // reads (the kernel queues the events meanwhile).
    rescan.CatchUp(*plan.since,
                   [&redelivery](const std::string& path) { return redelivery.HeldAtStart(path); });
    rescan.Finish();
  }
  redelivery.ForgetStartList();
  // Without a mark, a crash of this first run would leave none; a mark
  // that could not be used is replaced, so that the next start does not
  // list since boot again.
  if (plan.why == Why::FirstStart || plan.why == Why::ClockSetBack ||
      plan.why == Why::MarkUnreadable || plan.why == Why::MarkMissing) {
    progress.WriteNow();
  }
}

// A file written again while the daemon was not watching, found by the
// redelivery, goes to its directory's debouncer like any change: it is sent
// once settled and checked; until then it is unfinished (from its change
// time), so that the mark keeps it for the next start. The debouncers are
// held, not the watches, since a hand-over may come while the daemon ends
// (the debouncers are stopped by then, and ignore it).
redelivery::Redelivery::HandOver handOverTo(std::shared_ptr<const HandOverTargets> targets,
                                            WatchProgress& progress) {
  return [targets = std::move(targets), &progress](const std::string& path, FileTime changed) {
    if (auto debouncer = targets->Of(base::ParentDir(path))) {
      progress.Touched(path, changed);
      debouncer->Handle(FileEvent{path, Create});
    }
  };
}

void HandOverTargets::Set(const std::vector<WatchedDir>& watches) {
  std::vector<std::pair<std::string, std::shared_ptr<Debouncer>>> dirs;
  for (const WatchedDir& w : watches) dirs.emplace_back(w.cleanPath, w.debouncer);
  std::lock_guard lock(mu_);
  dirs_ = std::move(dirs);
}

std::shared_ptr<Debouncer> HandOverTargets::Of(const std::string& dir) const {
  std::lock_guard lock(mu_);
  for (const auto& [clean, debouncer] : dirs_) {
    if (clean == dir) return debouncer;
  }
  return nullptr;
}

}  // namespace tavo::daemon
