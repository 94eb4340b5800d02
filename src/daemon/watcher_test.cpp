/*
 * Runs Watcher against real directories: a test changes the disk, then compares the decoded paths
 * and flags with the expected ones. The batch to compare usually comes from the fixture's Drain,
 * which creates a file in a second watched directory and collects what the shared inotify queue
 * holds ahead of it. The changes must therefore be finished before Drain starts. Tests of waking,
 * polling and overflow call Wait or Poll directly, with an eventfd as wake descriptor that turns a
 * missing event into a failure.
 */
#include "daemon/watcher.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavo::daemon {

// Readable failure output: {path op}.
void PrintTo(const FileEvent& ev, std::ostream* os) {
  *os << "{" << ev.path << " " << ev.op << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the file if it is missing. Empty data writes nothing, so a new file then gives Create
// alone, while data adds a Write.
void append(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// An eventfd that a background thread makes readable after a deadline, so
// that a test that waits for an event that never comes fails instead of
// hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds after) : fd_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, after] {
      std::unique_lock lock(mu_);
      // The predicate is checked before sleeping too, so a done_ set before this thread gets here
      // is not missed.
      if (!cv_.wait_for(lock, after, [this] { return done_; })) Fire();
    });
  }
  // Ends the wait early, so a passing test does not sit out the deadline. The join comes before
  // the members go, as the thread uses the mutex, the flag and the descriptor.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Nobody reads the eventfd, so its counter stays above zero and the descriptor remains readable
  // for every later Wait or Poll.
  void Fire() {
    uint64_t one = 1;
    (void)!write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class WatcherTest : public ::testing::Test {
 protected:
  // The directories must exist before Add, which opens them. outside_ is deliberately left
  // unwatched: a move between it and dir_ then shows only the half that happens in dir_.
  void SetUp() override {
    auto w = Watcher::New();
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watcher_ = std::move(*w);
    dir_ = tmp_.Join("watched");
    outside_ = tmp_.Join("outside");
    marker_ = tmp_.Join("marker");
    fs::create_directory(dir_);
    fs::create_directory(outside_);
    fs::create_directory(marker_);
    ASSERT_TRUE(watcher_->Add(dir_).ok());
    ASSERT_TRUE(watcher_->Add(marker_).ok());
  }

  // Every event up to the creation of a marker file in the marker directory
  // (the kernel keeps one ordered queue, so the marker closes the batch).
  std::vector<FileEvent> Drain() {
    // A new name each time, so that the marker of an earlier Drain cannot end this one.
    std::string mark = marker_ + "/m" + std::to_string(marks_++);
    append(mark, "");
    std::vector<FileEvent> got;
    Watchdog dog(std::chrono::seconds(10));
    for (;;) {
      std::vector<WatchItem> items;
      auto r = watcher_->Wait(dog.fd(), items);
      // Woken here means that the ten seconds ran out before the marker was seen.
      if (r != Watcher::WaitResult::Items) {
        ADD_FAILURE() << "no marker event; got " << got.size() << " events";
        return got;
      }
      for (auto& item : items) {
        if (auto* err = std::get_if<base::Error>(&item)) {
          ADD_FAILURE() << "watcher error: " << err->Message();
          continue;
        }
        auto& ev = std::get<FileEvent>(item);
        // Whatever follows the marker in this batch is dropped with items.
        if (ev.path == mark && ev.Has(Create)) return got;
        if (ev.path.rfind(marker_, 0) == 0) continue;  // the marker's own writes
        got.push_back(std::move(ev));
      }
    }
  }

  TempDir tmp_;
  std::unique_ptr<Watcher> watcher_;
  std::string dir_, outside_, marker_;
  int marks_ = 0;
};

// Each on-disk action and the events it must produce, in order.
TEST_F(WatcherTest, MapsEntryActionsToEvents) {
  struct Case {
    const char* name;
    std::function<void(const std::string&dir, const std::string&outside)> prepare, act;
    // Compared in order and in full: an empty list demands that nothing is reported.
    std::vector<std::pair<std::string, uint32_t>> want;  // name relative to dir
  };
  auto none = [](const std::string&, const std::string&) {};
  std::vector<Case> cases = {
      {"create", none, [](auto& d, auto&) { append(d + "/a.json", ""); }, {{"a.json", Create}}},
      {"write",
       [](auto& d, auto&) { append(d + "/b", "x"); },
       [](auto& d, auto&) { append(d + "/b", "more"); },
       {{"b", Write}}},
      {"truncate",
       [](auto& d, auto&) { append(d + "/c", "data"); },
       [](auto& d, auto&) { ::truncate((d + "/c").c_str(), 0); },
       {{"c", Write}}},
      {"delete",
       [](auto& d, auto&) { append(d + "/e", ""); },
       [](auto& d, auto&) { fs::remove(d + "/e"); },
       {{"e", Remove}}},
      {"rename within",
       [](auto& d, auto&) { append(d + "/x.json.tmp", "{}"); },
       [](auto& d, auto&) { fs::rename(d + "/x.json.tmp", d + "/x.json"); },
       {{"x.json.tmp", Rename}, {"x.json", Create}}},
      {"move in",
       [](auto&, auto& o) { append(o + "/in.pdf", "%PDF"); },
       [](auto& d, auto& o) { fs::rename(o + "/in.pdf", d + "/in.pdf"); },
       {{"in.pdf", Create}}},
      {"move out",
       [](auto& d, auto&) { append(d + "/out.pdf", "%PDF"); },
       [](auto& d, auto& o) { fs::rename(d + "/out.pdf", o + "/out.pdf"); },
       {{"out.pdf", Rename}}},
      {"chmod",
       [](auto& d, auto&) { append(d + "/m", ""); },
       [](auto& d, auto&) { ::chmod((d + "/m").c_str(), 0600); },
       {{"m", Chmod}}},
      {"subdirectory",
       none,
       [](auto& d, auto&) { fs::create_directory(d + "/sub"); },
       {{"sub", Create}}},
      {"inside a subdirectory",
       [](auto& d, auto&) { fs::create_directory(d + "/sub2"); },
       [](auto& d, auto&) {
         // The watch on dir_ is not recursive, so neither the creation nor the removal one level
         // down may appear.
         append(d + "/sub2/deep.json", "{}");
         fs::remove(d + "/sub2/deep.json");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(dir_, outside_);
    // Throws away the events of prepare, so that the comparison below sees only those of act.
    Drain();
    c.act(dir_, outside_);
    std::vector<FileEvent> want;
    for (const auto& [name, op] : c.want) want.push_back({dir_ + "/" + name, op});
    EXPECT_EQ(Drain(), want);
  }
}

TEST_F(WatcherTest, DeletedOrMovedDirectoryReportsItselfOnceAndIsNoLongerWatched) {
  std::string gone = tmp_.Join("gone"), moved = tmp_.Join("moved");
  fs::create_directory(gone);
  fs::create_directory(moved);
  ASSERT_TRUE(watcher_->Add(gone).ok());
  ASSERT_TRUE(watcher_->Add(moved).ok());

  // Nothing is read until Drain, so the kernel still watches the moved directory when "after" is
  // created in it. That event is queued behind the move; decoding the move erases the descriptor's
  // path, and the later event is dropped for want of one.
  fs::remove(gone);
  fs::rename(moved, tmp_.Join("moved-away"));
  append(tmp_.Join("moved-away/after"), "x");  // must not be reported
  // The old watch ended with the deleted directory; the same name on a new one does not bring it
  // back.
  fs::create_directory(gone);                  // a new directory: not watched
  append(gone + "/after", "x");

  std::vector<FileEvent> got;
  for (auto& ev : Drain()) {
    if (ev.op != Chmod) got.push_back(ev);  // link-count changes may come first
  }
  EXPECT_EQ(got, (std::vector<FileEvent>{{gone, Remove}, {moved, Rename}}));
}

TEST_F(WatcherTest, PathsAreCleanedAndAddErrorsNameTheDirectory) {
  // The same directory spelled differently is reported under its clean path.
  ASSERT_TRUE(watcher_->Add(dir_ + "//./").ok());
  // Both spellings reach one directory, for which inotify returns the same watch descriptor. One
  // entry is kept for it, hence a single Create and not two.
  append(dir_ + "/f", "");
  EXPECT_EQ(Drain(), (std::vector<FileEvent>{{dir_ + "/f", Create}}));

  auto missing = watcher_->Add(tmp_.Join("nope") + "/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "watch " + tmp_.Join("nope") + ": no such file or directory");

  append(tmp_.Join("file"), "");
  auto notDir = watcher_->Add(tmp_.Join("file"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Message(), "watch " + tmp_.Join("file") + ": not a directory");
}

// The watch goes on the directory the safe walk reaches: through root's
// link in a root-only directory, never through a link a user owns or could
// have renamed into place.
TEST_F(WatcherTest, WatchIsAddedOnTheDirectoryTheWalkReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
  constexpr uid_t kNobody = 65534;
  fs::create_directories(tmp_.Join("secret/in"));
  fs::create_directories(tmp_.Join("pub"));
  ASSERT_EQ(::chown(tmp_.Join("pub").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::symlink(tmp_.Join("secret").c_str(), tmp_.Join("rootlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("secret").c_str(), tmp_.Join("pub/user").c_str()), 0);
  // lchown changes the link itself; chown would follow it and give away the secret directory.
  ASSERT_EQ(::lchown(tmp_.Join("pub/user").c_str(), kNobody, kNobody), 0);
  // This link stays root's own, so only the directory it lies in can be the reason for refusing
  // it.
  ASSERT_EQ(::symlink(tmp_.Join("secret").c_str(), tmp_.Join("pub/renamed").c_str()), 0);

  ASSERT_TRUE(watcher_->Add(tmp_.Join("rootlink/in")).ok());
  append(tmp_.Join("secret/in/a.json"), "{}");
  // The event carries the path as it was given to Add, not the link's target.
  EXPECT_EQ(Drain(), (std::vector<FileEvent>{{tmp_.Join("rootlink/in/a.json"), Create},
                                             {tmp_.Join("rootlink/in/a.json"), Write}}));
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {tmp_.Join("pub/user/in"),
       tmp_.Join("pub/user") + ": symbolic link owned by uid 65534 refused"},
      {tmp_.Join("pub/renamed/in"),
       tmp_.Join("pub/renamed") + ": symbolic link in a directory writable by others refused"},
  };
  for (const auto& c : cases) {
    auto refused = watcher_->Add(c.dir);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "watch " + c.dir + ": " + c.error);
  }
  // Nothing is reported under the refused paths.
  append(tmp_.Join("secret/in/b.json"), "");
  // All these paths lead to the same directory, so a watch added through a refused one would get
  // the existing descriptor and replace its stored path. The event arriving under rootlink shows
  // that this did not happen.
  EXPECT_EQ(Drain(), (std::vector<FileEvent>{{tmp_.Join("rootlink/in/b.json"), Create}}));
}

TEST_F(WatcherTest, QueueOverflowIsAnErrorAndWatchingGoesOn) {
  // More distinct queued events than the kernel keeps (16384 by default);
  // alternating two files defeats the kernel's merging of repeats.
  append(dir_ + "/p", "");
  append(dir_ + "/q", "");
  Drain();
  int limit = 16384;
  // The limit can be set per system; the default stands if the file cannot be opened.
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  // No read happens during the loop, so the queue must fill. Even turns set q to 0600 and odd ones
  // p to 0601.
  for (int i = 0; i < limit + 100; ++i)
    ::chmod((dir_ + (i % 2 ? "/p" : "/q")).c_str(), 0600 + (i % 2));

  Watchdog dog(std::chrono::seconds(10));
  bool overflow = false;
  size_t events = 0;
  while (!overflow) {
    std::vector<WatchItem> items;
    ASSERT_EQ(watcher_->Wait(dog.fd(), items), Watcher::WaitResult::Items);
    for (auto& item : items) {
      if (auto* err = std::get_if<base::Error>(&item)) {
        EXPECT_EQ(err->Message(), "inotify event queue overflowed: events were lost");
        EXPECT_TRUE(err->Is<QueueOverflow>());
        overflow = true;
      } else {
        ++events;
      }
    }
  }
  // The kernel queues events up to the limit, then one overflow record. At 16384 the loop makes
  // 16484 changes: 16384 arrive and the last 100 are lost.
  EXPECT_EQ(events, static_cast<size_t>(limit));
  // No new Add: the watches survive an overflow, only events are lost.
  append(dir_ + "/later", "");
  EXPECT_EQ(Drain(), (std::vector<FileEvent>{{dir_ + "/later", Create}}));
}

// Poll answers at once: Idle with nothing ready, else what Wait would.
TEST_F(WatcherTest, PollNeverBlocks) {
  Drain();
  Watchdog dog(std::chrono::seconds(60));
  std::vector<WatchItem> items;
  EXPECT_EQ(watcher_->Poll(dog.fd(), items), Watcher::WaitResult::Idle);
  EXPECT_EQ(watcher_->Poll(-1, items), Watcher::WaitResult::Idle);
  EXPECT_TRUE(items.empty());
  append(dir_ + "/polled", "");
  // Without a wake descriptor only the inotify queue can answer, so the alternation between
  // sources plays no part.
  ASSERT_EQ(watcher_->Poll(-1, items), Watcher::WaitResult::Items);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(std::get<FileEvent>(items[0]), (FileEvent{dir_ + "/polled", Create}));
  items.clear();
  EXPECT_EQ(watcher_->Poll(-1, items), Watcher::WaitResult::Idle);
  // The inotify queue is empty now, so Woken is the only possible answer, whichever source's turn
  // it is.
  dog.Fire();
  EXPECT_EQ(watcher_->Poll(dog.fd(), items), Watcher::WaitResult::Woken);
}

TEST_F(WatcherTest, WaitSleepsUntilWokenAndCloseEndsIt) {
  Watchdog dog(std::chrono::seconds(60));
  auto started = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dog.Fire();
  });
  std::vector<WatchItem> items;
  EXPECT_EQ(watcher_->Wait(dog.fd(), items), Watcher::WaitResult::Woken);
  waker.join();
  // The waker fires after 300 ms; the bound leaves some room, yet fails if Wait returned at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_TRUE(items.empty());

  // Pending events and a ready wake descriptor: both answers come, in turn.
  append(dir_ + "/both", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool sawItems = false, sawWoken = false;
  // The eventfd is still readable from the waker. The first Wait with both sources ready finds
  // pick_ at 0 and answers Woken, the second finds 1 and reads the events, so two of the four
  // turns suffice.
  for (int i = 0; i < 4 && !(sawItems && sawWoken); ++i) {
    auto r = watcher_->Wait(dog.fd(), items);
    sawItems |= r == Watcher::WaitResult::Items;
    sawWoken |= r == Watcher::WaitResult::Woken;
  }
  EXPECT_TRUE(sawItems);
  EXPECT_TRUE(sawWoken);

  watcher_->Close();
  watcher_->Close();
  // Closed is answered before polling; otherwise a Wait with neither wake descriptor nor time-out
  // could sleep forever.
  EXPECT_EQ(watcher_->Wait(-1, items), Watcher::WaitResult::Closed);
  EXPECT_EQ(watcher_->Poll(-1, items), Watcher::WaitResult::Closed);
  // dir_ still exists, so the failure comes from the closed instance and not from the path.
  EXPECT_FALSE(watcher_->Add(dir_).ok());
}

}  // namespace
}  // namespace tavo::daemon
