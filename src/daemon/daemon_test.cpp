// In-process tests of the daemon's pieces: the extension filter, the
// directory handler, the watches and the event loop on real inotify, with
// uploads replaced by a recording fake (the real uploads are covered by the
// end-to-end tests of the executable).
#include "daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/executor.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace tavo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Slurp;
using testing::TempDir;

// Sends the process log (standard output) to a file while it lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(std::string path) : path_(std::move(path)) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~CapturedStdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  std::string Text() const { return Slurp(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Records started uploads; each ends when the test says so or when its
// token is cancelled.
class FakeUploads {
 public:
  struct Started {
    std::string file, url, key;
  };

  UploadOp Op(const std::string& kind) {
    return [this, kind](const async::CancelToken& ctx, std::string file,
                        const upload::Destination& dest, std::function<void()> done,
                        upload::Places& places) {
      {
        std::lock_guard lock(mu_);
        started_.push_back({kind + " " + file, dest.url, dest.key});
        pending_.push_back({file, &places, std::move(done)});
      }
      cv_.notify_all();
      // Runs at once (and ends the upload) when the token has already fired.
      auto guard = std::make_unique<async::OnCancel>(ctx.stop_token(), [this] { FinishAll(); });
      std::lock_guard lock(mu_);
      guards_.push_back(std::move(guard));
    };
  }
  // Ends every upload in progress.
  void FinishAll() {
    for (auto& u : take()) {
      u.places->Leave();
      u.done();
    }
  }
  // Every upload in progress whose file `failing` names goes into a
  // back-off wait (giving its place back); the others stay.
  void WaitAll(const std::function<bool(const std::string&)>& failing) {
    for (auto& u : take()) {
      upload::Places* places = u.places;
      {
        std::lock_guard lock(mu_);
        auto& to = failing(u.file) ? waiting_ : pending_;
        to.push_back(std::move(u));
        if (&to == &pending_) continue;
      }
      places->Leave();
    }
  }
  // The waits are over: each upload queues for a place again, and is back
  // in progress (to try again) once it has one.
  void DueAll() {
    std::vector<Upload> due;
    {
      std::lock_guard lock(mu_);
      due.swap(waiting_);
    }
    for (auto& u : due) {
      auto shared = std::make_shared<Upload>(std::move(u));
      shared->places->Rejoin([this, shared] {
        std::lock_guard lock(mu_);
        ++retried_;
        pending_.push_back(std::move(*shared));
        return true;
      });
    }
  }
  size_t InProgress() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  size_t Retried() {
    std::lock_guard lock(mu_);
    return retried_;
  }
  std::vector<Started> WaitStarted(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return started_.size() >= n; });
    return started_;
  }
  std::vector<std::string> Files() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : started_) out.push_back(s.file);
    return out;
  }

 private:
  struct Upload {
    std::string file;
    upload::Places* places;
    std::function<void()> done;
  };
  std::vector<Upload> take() {
    std::vector<Upload> out;
    std::lock_guard lock(mu_);
    out.swap(pending_);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Started> started_;
  std::vector<Upload> pending_;  // in progress, holding a place
  std::vector<Upload> waiting_;  // in a back-off wait, holding none
  size_t retried_ = 0;
  std::vector<std::unique_ptr<async::OnCancel>> guards_;
};

TEST(ExtensionFilterTest, MatchesTheFileNamesOwnExtensionInAnyCase) {
  struct Case {
    const char* ext;
    const char* path;
    bool passes;
  } cases[] = {
      {".json", "/in/json/incident.json", true}, {".json", "/in/json/Report.JSON", true},
      {".json", "/in/json/x.Json", true},        {".json", "/in/json/.json", true},
      {".json", "/in/json/x.json.tmp", false},   {".json", "/in/json/README", false},
      {".json", "/in/a.json/README", false},     {".json", "/in/json/x.pdf", false},
      {".pdf", "/in/pdf/INC-1.PDF", true},       {".pdf", "/in/pdf/INC-1.pdf.part", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    extensionFilter(c.ext, [&](const std::string& p) { got.push_back(p); })(c.path);
    EXPECT_EQ(got, c.passes ? std::vector<std::string>{c.path} : std::vector<std::string>{})
        << c.ext << " " << c.path;
  }
}

TEST(DirectoryHandlerTest, UploadsChangedContentOnlyAndCountsUntilDone) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  auto handler = directoryHandler(cache, counter, fake.Op("json"), src.token(),
                                  {"http://api.test/api/incident/generic", "key-1"});
  std::string f = tmp.Write("a.json", "{\"a\":1}");
  handler(f);
  handler(f);  // same bytes: no second upload
  tmp.Write("a.json", "{\"a\":2}");
  handler(f);
  auto started = fake.WaitStarted(2, 0ms);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].file, "json " + f);
  EXPECT_EQ(started[0].url, "http://api.test/api/incident/generic");
  EXPECT_EQ(started[0].key, "key-1");
  EXPECT_EQ(counter.Count(), 2);
  fake.FinishAll();
  EXPECT_EQ(counter.Count(), 0);
}

// With the hashing lanes, a big file's hash runs on the big lane: a tiny
// record handed over right after it (on the small lane, as the debouncer
// does) goes out first, and the big one's hash counts as an upload until
// it is done.
TEST(DirectoryHandlerTest, ATinyRecordIsNotQueuedBehindABigFilesHash) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  HashLanes lanes;
  auto handler = directoryHandler(cache, counter, fake.Op("pdf"), src.token(), {"u", "k"}, &lanes);
  // Dense, so that its hash takes a while (several hundred milliseconds).
  const std::string big = tmp.Join("big.pdf");
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'p');
    for (int i = 0; i < 64; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string tiny = tmp.Write("tiny.pdf", "%PDF-1.4 tiny");
  std::promise<void> handed;
  ASSERT_TRUE(lanes.small.Post([&] {
    handler(big);
    handler(tiny);
    handed.set_value();
  }));
  ASSERT_EQ(handed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(counter.Count(), 1);  // the big one's hash at least
  const auto started = fake.WaitStarted(2, 60s);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].file, "pdf " + tiny);
  EXPECT_EQ(started[1].file, "pdf " + big);
  fake.FinishAll();
  // The big lane's task ends its own count right after starting the upload.
  for (int i = 0; i < 500 && counter.Count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counter.Count(), 0);
}

// At shutdown a big file still waiting for its hash is not uploaded: it is
// reported as pending and its count ends.
TEST(DirectoryHandlerTest, ABigFileWaitingForItsHashEndsAtShutdown) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  HashLanes lanes;
  auto handler = directoryHandler(cache, counter, fake.Op("pdf"), src.token(), {"u", "k"}, &lanes);
  const std::string big = tmp.Write("big.pdf", std::string(9 << 20, 'p'));
  // The big lane is busy until the test lets it go.
  std::promise<void> go;
  std::shared_future<void> wait = go.get_future().share();
  ASSERT_TRUE(lanes.big.Post([wait] { wait.wait(); }));
  handler(big);
  EXPECT_EQ(counter.Count(), 1);
  src.Cancel();
  go.set_value();
  counter.Wait();
  EXPECT_TRUE(fake.Files().empty());
}

// A burst waits as paths: at most UploadsInProgress uploads of a directory
// run at once, the others start in order as uploads end, and all are
// counted from the start (the shutdown waits for them).
TEST(DirectoryHandlerTest, ABurstStartsAtMostUploadsInProgressAtOnce) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  auto handler = directoryHandler(cache, counter, fake.Op("json"), src.token(), {"u", "k"});
  const size_t n = 2 * UploadsInProgress + 5;
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) {
    paths.push_back(
        tmp.Write("f" + std::to_string(i) + ".json", "{\"i\":" + std::to_string(i) + "}"));
    handler(paths.back());
  }
  EXPECT_EQ(fake.Files().size(), UploadsInProgress);
  EXPECT_EQ(counter.Count(), static_cast<int64_t>(n));
  fake.FinishAll();  // each upload that ends starts one that waits
  EXPECT_EQ(fake.Files().size(), 2 * UploadsInProgress);
  fake.FinishAll();
  fake.FinishAll();
  const auto files = fake.Files();
  ASSERT_EQ(files.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(files[i], "json " + paths[i]);
  EXPECT_EQ(counter.Count(), 0);
}

// Uploads in a back-off wait hold no place: a crowd of failing files never
// holds back a good one that comes after them, and a failing upload whose
// wait is over queues behind the paths that came before it.
TEST(DirectoryHandlerTest, UploadsInBackoffHoldNoPlace) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  auto handler = directoryHandler(cache, counter, fake.Op("json"), src.token(), {"u", "k"});
  auto isBad = [](const std::string& f) { return f.find("/bad") != std::string::npos; };
  const size_t bad = 3 * UploadsInProgress;
  for (size_t i = 0; i < bad; ++i) {
    handler(tmp.Write("bad" + std::to_string(i) + ".json", "{" + std::to_string(i)));
  }
  // Three rounds of failures let every bad file start and go into a wait.
  for (int round = 0; round < 3; ++round) fake.WaitAll(isBad);
  ASSERT_EQ(fake.Files().size(), bad);
  EXPECT_EQ(fake.InProgress(), 0u);
  const std::string good = tmp.Write("good.json", "{\"ok\":1}");
  handler(good);
  EXPECT_EQ(fake.Files().back(), "json " + good);  // started at once
  // The waits come due: UploadsInProgress - 1 go on at once (the good
  // upload holds the last place), the rest queue, in order.
  fake.DueAll();
  EXPECT_EQ(fake.InProgress(), UploadsInProgress);
  EXPECT_EQ(fake.Retried(), UploadsInProgress - 1);
  const std::string late = tmp.Write("late.json", "{\"late\":1}");
  handler(late);  // behind the queued retries
  EXPECT_NE(fake.Files().back(), "json " + late);
  for (int round = 0; round < 4; ++round) fake.FinishAll();
  EXPECT_EQ(fake.Retried(), bad);
  EXPECT_EQ(fake.Files().back(), "json " + late);
  fake.FinishAll();
  EXPECT_EQ(counter.Count(), 0);
}

// A place given back by an upload that ended while it queued goes on to the
// next in turn.
TEST(DirectoryHandlerTest, APlaceRefusedByAnEndedUploadGoesToTheNext) {
  TempDir tmp;
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  async::CancelSource src;
  std::vector<upload::Places*> places;
  UploadOp op = [&](const async::CancelToken&, std::string, const upload::Destination&,
                    std::function<void()> done, upload::Places& p) {
    places.push_back(&p);
    done();  // the count drops; the place stays taken until Leave
  };
  auto handler = directoryHandler(cache, counter, op, src.token(), {"u", "k"});
  for (size_t i = 0; i < UploadsInProgress + 1; ++i) {
    handler(tmp.Write("f" + std::to_string(i) + ".json", std::to_string(i)));
  }
  ASSERT_EQ(places.size(), UploadsInProgress);
  int asked = 0;
  places[0]->Rejoin([&] {  // queued behind the last path
    ++asked;
    return false;
  });
  places[0]->Leave();  // the waiting path starts
  ASSERT_EQ(places.size(), UploadsInProgress + 1);
  places[1]->Leave();  // the queued upload ended meanwhile: its turn passes
  EXPECT_EQ(asked, 1);
  handler(tmp.Write("next.json", "next"));
  EXPECT_EQ(places.size(), UploadsInProgress + 2);  // the place was free
}

TEST(BuildDirWatchesTest, CleansPathsAndAddsThePdfDirectoryWhenSet) {
  async::Executor ex(1);
  async::TimerQueue q(ex);
  HashCache cache;
  async::Counter counter;
  FakeUploads fake;
  Uploads ops{fake.Op("json"), fake.Op("pdf")};
  config::Config cfg{"k", "https://api.test", "", "/srv/in//json/", "/q"};
  auto one = buildDirWatches({}, cfg, ops, counter, cache, q, 1s);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].cleanPath, "/srv/in/json");
  cfg.pdf_dir = "  ";  // blanks count as configured
  auto two = buildDirWatches({}, cfg, ops, counter, cache, q, 1s);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].cleanPath, "  ");
}

// With no descriptor left for the process, the notifier cannot be made.
TEST(MustRegisterWatcherTest, NotifierThatCannotBeMadeIsLoggedAndReturned) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe of its own, which the
  // exhausted descriptor table below would refuse it.
  GTEST_SKIP() << "needs free file descriptors that the sanitizer runtime takes";
#endif
  TempDir tmp;
  std::vector<WatchedDir> watches{{tmp.path(), nullptr, ".json"}};
  CapturedStdout out(tmp.Join("stdout"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto watcher = mustRegisterWatcher(watches);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.error().Message(), "inotify_init1: too many open files");
  std::string log = out.Text();
  EXPECT_NE(log.find(" level=ERROR msg=\"Failed to create file watcher\" error=\"inotify_init1: "
                     "too many open files\"\n"),
            std::string::npos)
      << log;
}

// The event loop on real directories, with short debounce delays.
class EventLoopTest : public ::testing::Test {
 protected:
  virtual async::Duration Delay() const { return 100ms; }

  void SetUp() override {
    jsonDir_ = tmp_.Join("json");
    pdfDir_ = tmp_.Join("pdf");
    fs::create_directory(jsonDir_);
    fs::create_directory(pdfDir_);
    config::Config cfg{"key-9", "http://127.0.0.1:9", pdfDir_, jsonDir_ + "/", ""};
    auto sig = SignalToken::Install();
    ASSERT_TRUE(sig.ok());
    signals_ = std::move(*sig);
    watches_ = buildDirWatches(signals_->token(), cfg, {fake_.Op("json"), fake_.Op("pdf")},
                               uploads_, cache_, queue_, Delay());
    auto w = mustRegisterWatcher(watches_);
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
  }

  // Runs the loop on `events` (the real notifier by default); a rescan
  // takes entries changed at or after `since`.
  std::future<LoopEnd> Run(FileTime since = FileClockNow(), EventSource* events = nullptr,
                           ServiceNotices notices = {}) {
    rescan_ = std::make_unique<Rescan>(watches_, SystemDirLister(), since);
    if (events == nullptr) events = watcher_.get();
    return std::async(std::launch::async, [this, events, notices] {
      return runEventLoop(*signals_, *events, watches_, uploads_, cache_, *rescan_, nullptr,
                          notices);
    });
  }

  // Writes `name` and waits until the file system's clock has passed its
  // status-change time, so that a start taken afterwards is later than it.
  std::string WriteBeforeStart(const std::string& name) {
    std::string path = tmp_.Write(name, "{\"before\":true}");
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    const FileTime changed(std::chrono::duration_cast<FileTime::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    while (FileClockNow() <= changed) std::this_thread::sleep_for(1ms);
    return path;
  }

  TempDir tmp_;
  CapturedStdout out_{tmp_.Join("stdout")};
  std::string jsonDir_, pdfDir_;
  HashCache cache_;
  async::Counter uploads_;
  FakeUploads fake_;
  async::Executor executor_{2};
  async::TimerQueue queue_{executor_};
  std::unique_ptr<SignalToken> signals_;
  std::vector<WatchedDir> watches_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Rescan> rescan_;
};

TEST_F(EventLoopTest, RoutesSettledFilesAndShutsDownOnSignalAfterUploadsEnd) {
  auto loop = Run();
  logWatchedDirs(watches_);
  std::string doc = tmp_.Write("json/incident.json", "{\"v\":1}");
  tmp_.Write("pdf/INC-7.pdf", "%PDF-1");
  tmp_.Write("pdf/stray.json", "{}");  // wrong directory for its type
  auto started = fake_.WaitStarted(2);
  ASSERT_EQ(started.size(), 2u);

  // Deleting forgets the hash, so identical content is news again.
  fs::remove(doc);
  std::this_thread::sleep_for(300ms);
  tmp_.Write("json/incident.json", "{\"v\":1}");
  fake_.WaitStarted(3);
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> files = fake_.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"json " + doc, "json " + doc,
                                             "pdf " + pdfDir_ + "/INC-7.pdf"}));
  EXPECT_EQ(uploads_.Count(), 3);  // the fakes hold on until cancelled

  kill(getpid(), SIGTERM);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
  EXPECT_TRUE(signals_->token().cancelled());
  EXPECT_EQ(uploads_.Count(), 0);
  std::string log = out_.Text();
  EXPECT_NE(log.find("msg=\"File watcher started\" dir=" + jsonDir_ + " dir=" + pdfDir_ + "\n"),
            std::string::npos)
      << log;
  auto shutdown = log.find("msg=\"Shutdown signal received. Gracefully shutting down...\"\n");
  auto finished = log.find("msg=\"All uploads finished. Exiting.\"\n");
  ASSERT_NE(shutdown, std::string::npos) << log;
  EXPECT_GT(finished, shutdown);
  EXPECT_EQ(log.find("Watched directory is gone"), std::string::npos);
}

TEST_F(EventLoopTest, VanishedDirectoryEndsTheLoopAfterAnOrderlyShutdown) {
  auto loop = Run();
  tmp_.Write("pdf/INC-8.pdf", "%PDF-2");
  fake_.WaitStarted(1);
  fs::rename(jsonDir_, tmp_.Join("json-old"));
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::DirectoryGone);
  EXPECT_TRUE(signals_->token().cancelled());  // the running upload was cancelled
  EXPECT_EQ(uploads_.Count(), 0);
  std::string log = out_.Text();
  auto gone = log.find("level=ERROR msg=\"Watched directory is gone\" dir=" + jsonDir_ + "\n");
  ASSERT_NE(gone, std::string::npos) << log;
  EXPECT_GT(log.find("msg=\"All uploads finished. Exiting.\"\n"), gone);
  struct sigaction sa {};
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// Events that carry neither Create nor Write start nothing: attribute
// changes, moving a file out and (its hash still known) back in. A rename
// within the directory arrives under a new path, which is news.
TEST_F(EventLoopTest, AttributeChangesAndMovesOutAndBackStartNothing) {
  auto loop = Run();
  std::string doc = tmp_.Write("json/a.json", "{\"v\":1}");
  ASSERT_EQ(fake_.WaitStarted(1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  const std::string triggered = "Debouncer: File event triggered\" file=" + doc + "\n";
  size_t mark = out_.Text().size();
  chmod(doc.c_str(), 0600);
  fs::rename(doc, tmp_.Join("a.json"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(out_.Text().find(triggered, mark), std::string::npos);  // no timer at all
  mark = out_.Text().size();
  fs::rename(tmp_.Join("a.json"), doc);
  std::this_thread::sleep_for(500ms);
  // The move back in was settled and looked at, but its content was known.
  EXPECT_NE(out_.Text().find(triggered, mark), std::string::npos) << out_.Text();
  EXPECT_EQ(fake_.Files(), (std::vector<std::string>{"json " + doc}));
  fs::rename(doc, jsonDir_ + "/b.json");
  ASSERT_EQ(fake_.WaitStarted(2).size(), 2u);
  EXPECT_EQ(fake_.Files(),
            (std::vector<std::string>{"json " + doc, "json " + jsonDir_ + "/b.json"}));

  kill(getpid(), SIGTERM);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
}

// Deleted before it settled: the Remove forgets the hash but the pending
// timer still fires; the missing file cannot be hashed, counts as changed,
// and its upload starts (the upload decides what to do with it).
TEST_F(EventLoopTest, FileDeletedBeforeItSettlesStillReachesTheUpload) {
  auto loop = Run();
  std::string doc = tmp_.Write("json/gone.json", "{}");
  fs::remove(doc);
  ASSERT_EQ(fake_.WaitStarted(1).size(), 1u);
  EXPECT_EQ(fake_.Files(), (std::vector<std::string>{"json " + doc}));
  kill(getpid(), SIGTERM);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  std::string log = out_.Text();
  EXPECT_NE(log.find(" level=WARN msg=\"HashCache: failed to hash file, assuming changed\" file=" +
                     doc + " error=\"open " + doc + ": no such file or directory\"\n"),
            std::string::npos)
      << log;
}

// An event whose directory is none of the watches is dropped without a
// record, even when the notifier reports it.
TEST_F(EventLoopTest, EventsOutsideTheWatchedDirectoriesAreDropped) {
  fs::create_directory(tmp_.Join("other"));
  ASSERT_TRUE(watcher_->Add(tmp_.Join("other")).ok());
  auto loop = Run();
  tmp_.Write("other/stray.json", "{}");
  std::string doc = tmp_.Write("json/later.json", "{}");
  ASSERT_EQ(fake_.WaitStarted(1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_.Files(), (std::vector<std::string>{"json " + doc}));
  kill(getpid(), SIGTERM);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(out_.Text().find("stray.json"), std::string::npos) << out_.Text();
}

// A queue overflow is logged, the watched directories are listed again and
// what changed since the start (its events lost) is uploaded; files there
// before the start, and names without the directory's extension, are not.
TEST_F(EventLoopTest, QueueOverflowIsRecoveredByRescanningTheWatchedDirectories) {
  std::string present = WriteBeforeStart("json/present.json");
  std::string presentPdf = WriteBeforeStart("pdf/present.pdf");
  const FileTime since = FileClockNow();
  std::vector<WatchItem> before;  // their events belong before the start
  while (watcher_->Poll(-1, before) == Watcher::WaitResult::Items) before.clear();
  // More distinct events than the kernel queues, before the loop reads any;
  // alternating two files defeats the kernel's merging of repeats.
  std::string p = tmp_.Write("json/p", ""), q = tmp_.Write("json/q", "");
  int limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  for (int i = 0; i < limit + 100; ++i) chmod((i % 2 ? p : q).c_str(), 0600 + (i % 2));
  // The queue is full: every event of these is lost.
  std::string lost = tmp_.Write("json/lost.json", "{\"lost\":1}");
  std::string upper = tmp_.Write("json/LOST.JSON", "{\"lost\":2}");
  std::string pdf = tmp_.Write("pdf/INC-9.pdf", "%PDF-9");
  tmp_.Write("json/lost.json.tmp", "{}");
  // Only its status changed, but after the start: the rescan cannot tell
  // this from new content, and the hash cache has not seen it yet.
  chmod(present.c_str(), 0600);

  auto loop = Run(since);
  ASSERT_EQ(fake_.WaitStarted(4).size(), 4u) << out_.Text();
  std::string doc = tmp_.Write("json/after.json", "{}");  // the loop reads on
  ASSERT_EQ(fake_.WaitStarted(5).size(), 5u) << out_.Text();
  std::this_thread::sleep_for(300ms);  // room for a wrong extra upload
  std::vector<std::string> files = fake_.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"json " + upper, "json " + doc, "json " + lost,
                                             "json " + present, "pdf " + pdf}));
  kill(getpid(), SIGTERM);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);

  std::string log = out_.Text();
  auto err = log.find(
      " level=ERROR msg=\"Watcher error\" error=\"inotify event queue overflowed: events were "
      "lost\"\n");
  ASSERT_NE(err, std::string::npos) << log;
  const std::string rescanning =
      " level=INFO msg=\"Rescanning watched directory after lost events\"";
  auto jsonRescan = log.find(rescanning + " dir=" + jsonDir_ + "\n");
  auto pdfRescan = log.find(rescanning + " dir=" + pdfDir_ + "\n");
  EXPECT_LT(err, jsonRescan);
  EXPECT_LT(jsonRescan, pdfRescan);
  EXPECT_NE(pdfRescan, std::string::npos) << log;
  EXPECT_LT(pdfRescan, log.find("Debouncer: File event triggered\" file=" + lost));
  EXPECT_EQ(log.find("file=" + jsonDir_ + "/lost.json.tmp"), std::string::npos);
  EXPECT_EQ(log.find("file=" + presentPdf), std::string::npos);
}

// Scripted notifier batches, then the wake descriptor: a loop on it ends
// only through the shutdown signal.
class ScriptedEvents : public EventSource {
 public:
  explicit ScriptedEvents(std::vector<std::vector<WatchItem>> batches)
      : batches_(std::move(batches)) {}
  WaitResult Wait(int wakeFd, std::vector<WatchItem>& out, int timeoutMs = -1) override {
    return next(wakeFd, out, timeoutMs);
  }
  WaitResult Poll(int wakeFd, std::vector<WatchItem>& out) override { return next(wakeFd, out, 0); }

 private:
  WaitResult next(int wakeFd, std::vector<WatchItem>& out, int timeoutMs) {
    if (next_ < batches_.size()) {
      out = batches_[next_++];
      return WaitResult::Items;
    }
    pollfd fd{wakeFd, POLLIN, 0};
    return poll(&fd, 1, timeoutMs) > 0 ? WaitResult::Woken : WaitResult::Idle;
  }
  std::vector<std::vector<WatchItem>> batches_;
  size_t next_ = 0;
};

// Debounce timers that outlast the test: whatever was handed over is still
// pending when the signal comes.
class PendingAtShutdownTest : public EventLoopTest {
 protected:
  async::Duration Delay() const override { return 1h; }

  // The files named by WARN "Pending file not uploaded", sorted; each record
  // must lie between the shutdown record and the last.
  std::vector<std::string> PendingFiles() {
    std::string log = out_.Text();
    size_t shutdown = log.find("msg=\"Shutdown signal received. Gracefully shutting down...\"\n");
    size_t finished = log.find("msg=\"All uploads finished. Exiting.\"\n");
    EXPECT_NE(shutdown, std::string::npos) << log;
    EXPECT_NE(finished, std::string::npos) << log;
    const std::string warn = " level=WARN msg=\"Pending file not uploaded\" file=";
    const std::string tail = " reason=\"context canceled\" status=cancelled\n";
    std::vector<std::string> files;
    for (size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) {
      EXPECT_GT(at, shutdown);
      EXPECT_LT(at, finished);
      size_t start = at + warn.size();
      size_t end = log.find(tail, start);
      EXPECT_NE(end, std::string::npos) << log;
      files.push_back(log.substr(start, end - start));
    }
    std::sort(files.begin(), files.end());
    return files;
  }
};

// Answers the shutdown signal before anything else, and hands its batches
// only to reads that do not wait: events the kernel still held when the
// signal came. Endless, it has news on every read, like a writer that never
// stops.
class QueuedAtSignal : public EventSource {
 public:
  explicit QueuedAtSignal(std::vector<std::vector<WatchItem>> batches, bool endless = false)
      : batches_(std::move(batches)), endless_(endless) {}
  WaitResult Wait(int wakeFd, std::vector<WatchItem>&, int timeoutMs = -1) override {
    pollfd fd{wakeFd, POLLIN, 0};
    return poll(&fd, 1, timeoutMs) > 0 ? WaitResult::Woken : WaitResult::Idle;
  }
  WaitResult Poll(int, std::vector<WatchItem>& out) override {
    ++polls_;
    if (next_ == batches_.size()) return WaitResult::Idle;
    out = batches_[next_++];
    if (endless_) next_ %= batches_.size();
    return WaitResult::Items;
  }
  int polls() const { return polls_; }

 private:
  std::vector<std::vector<WatchItem>> batches_;
  bool endless_;
  size_t next_ = 0;
  int polls_ = 0;
};

// Events still queued when the signal comes are read without waiting and
// settle like the others: each file that would have been uploaded gets its
// WARN record; the Remove only forgets a hash, as always.
TEST_F(PendingAtShutdownTest, EventsQueuedAtTheSignalAreReadAndTheirFilesReported) {
  QueuedAtSignal events({
      {FileEvent{jsonDir_ + "/a.json", Create}, FileEvent{jsonDir_ + "/a.json", Write},
       FileEvent{jsonDir_ + "/a.json.tmp", Create}, FileEvent{pdfDir_ + "/INC-2.pdf", Write}},
      {FileEvent{jsonDir_ + "/b.json", Create}, FileEvent{jsonDir_ + "/b.json", Remove},
       FileEvent{jsonDir_ + "/c.json", Chmod}, FileEvent{tmp_.Join("elsewhere/d.json"), Create}},
  });
  kill(getpid(), SIGTERM);
  auto loop = Run(FileClockNow(), &events);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
  EXPECT_EQ(PendingFiles(), (std::vector<std::string>{jsonDir_ + "/a.json", jsonDir_ + "/b.json",
                                                      pdfDir_ + "/INC-2.pdf"}));
  EXPECT_TRUE(fake_.Files().empty());
}

// However much keeps arriving, the shutdown reads a bounded amount and ends.
TEST_F(PendingAtShutdownTest, AWriterThatNeverStopsDoesNotHoldUpTheShutdown) {
  QueuedAtSignal events({{FileEvent{jsonDir_ + "/busy.json", Write}}}, true);
  kill(getpid(), SIGTERM);
  auto loop = Run(FileClockNow(), &events);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
  EXPECT_GE(events.polls(), 1);
  EXPECT_LE(events.polls(), 1000);
  EXPECT_EQ(PendingFiles(), (std::vector<std::string>{jsonDir_ + "/busy.json"}));
}

// The same on real inotify: files written while the signal was already
// waiting are reported, whichever of the two the loop takes first.
TEST_F(PendingAtShutdownTest, FilesWrittenJustBeforeTheSignalAreReported) {
  std::string json = tmp_.Write("json/just-before.json", "{}");
  std::string pdf = tmp_.Write("pdf/INC-5.pdf", "%PDF-5");
  tmp_.Write("json/just-before.json.part", "{");
  kill(getpid(), SIGTERM);
  auto loop = Run();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
  EXPECT_EQ(PendingFiles(), (std::vector<std::string>{json, pdf}));
}

// Every path the daemon would have uploaded but had not settled yet gets one
// WARN, between the shutdown record and the last; names the extension filter
// would drop get none. A rescan under way is finished first: what it still
// had to hand over was lost as well.
TEST_F(PendingAtShutdownTest, EachPendingFileGetsOneRecordBeforeTheLast) {
  std::string present = WriteBeforeStart("json/present.json");
  const FileTime since = FileClockNow();
  std::string lost = tmp_.Write("json/lost.json", "{}");
  ScriptedEvents events({
      {FileEvent{jsonDir_ + "/a.json", Create}, FileEvent{jsonDir_ + "/a.json", Write},
       FileEvent{jsonDir_ + "/B.Json", Write}, FileEvent{jsonDir_ + "/c.json.tmp", Create},
       FileEvent{pdfDir_ + "/INC-1.pdf", Create}, FileEvent{pdfDir_ + "/stray.json", Create},
       FileEvent{jsonDir_ + "/removed.json", Remove}},
      {base::Error("inotify event queue overflowed: events were lost",
                   std::make_shared<QueueOverflow>())},
  });
  kill(getpid(), SIGTERM);  // read after the scripted batches
  auto loop = Run(since, &events);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
  EXPECT_TRUE(fake_.Files().empty());

  std::string log = out_.Text();
  std::vector<std::string> pending;
  size_t shutdown = log.find("msg=\"Shutdown signal received. Gracefully shutting down...\"\n");
  size_t finished = log.find("msg=\"All uploads finished. Exiting.\"\n");
  ASSERT_NE(shutdown, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  const std::string warn = " level=WARN msg=\"Pending file not uploaded\" file=";
  for (size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) {
    EXPECT_GT(at, shutdown);
    EXPECT_LT(at, finished);
    size_t end = log.find('\n', at);
    pending.push_back(log.substr(at + warn.size(), end - at - warn.size()));
  }
  std::sort(pending.begin(), pending.end());
  const std::string tail = " reason=\"context canceled\" status=cancelled";
  EXPECT_EQ(pending,
            (std::vector<std::string>{jsonDir_ + "/B.Json" + tail, jsonDir_ + "/a.json" + tail,
                                      lost + tail, pdfDir_ + "/INC-1.pdf" + tail}))
      << log;
  EXPECT_EQ(log.find("file=" + present), std::string::npos);
}

// The real notifier, held up on demand: while held, the loop does not turn.
class StallableEvents : public EventSource {
 public:
  explicit StallableEvents(EventSource& real) : real_(real) {}
  WaitResult Wait(int wakeFd, std::vector<WatchItem>& out, int timeoutMs = -1) override {
    pass();
    return real_.Wait(wakeFd, out, timeoutMs);
  }
  WaitResult Poll(int wakeFd, std::vector<WatchItem>& out) override {
    pass();
    return real_.Poll(wakeFd, out);
  }
  void Stall(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !stalled_; });
  }
  EventSource& real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
};

// The watchdog is pinged from the loop's own turns: a loop that stops
// turning stops the pings, and they come again once it turns. The shutdown
// begins with "STOPPING=1".
TEST_F(EventLoopTest, WatchdogPingsStopWhileTheLoopStallsAndTheShutdownSaysStopping) {
  testing::NotifySocket manager("@tavo-loop-test-" + std::to_string(getpid()));
  auto notifier = NewSocketNotifier(manager.address());
  ASSERT_TRUE(notifier.ok());
  Watchdog dog(**notifier, 400ms, {}, base::ProcessLog());
  StallableEvents events(*watcher_);
  auto loop = Run(FileClockNow(), &events, {notifier->get(), &dog, nullptr});
  auto pingsIn = [&manager](std::chrono::milliseconds d) {
    int pings = 0;
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      if (auto m = manager.Receive(50ms)) {
        EXPECT_EQ(*m, "WATCHDOG=1");
        ++pings;
      }
    }
    return pings;
  };
  EXPECT_GE(pingsIn(1s), 3);  // every 200 ms
  events.Stall(true);
  pingsIn(300ms);
  EXPECT_EQ(pingsIn(1s), 0);
  events.Stall(false);
  EXPECT_GE(pingsIn(1s), 3);
  kill(getpid(), SIGTERM);
  auto got = manager.ReceiveUntil("STOPPING=1", 10s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "STOPPING=1");
  EXPECT_EQ(loop.get(), LoopEnd::Signal);
}

// The whole daemon under a service manager: READY=1, with the first status
// line, only once the configuration is loaded and the watches are added.
TEST(RunDaemonTest, TellsReadyOnceItWatchesAndStoppingAtTheSignal) {
  TempDir tmp;
  const std::string json = tmp.Join("in/json"), pdf = tmp.Join("in/pdf");
  for (const auto& d : {json, pdf, tmp.Join("quarantine"), tmp.Join("state")}) {
    fs::create_directories(d);
  }
  const std::string config = tmp.Write(
      "config.json", "{\"api_key\": \"k\", \"api_url\": \"http://127.0.0.1:9\", \"pdf_dir\": \"" +
                         pdf + "\", \"json_dir\": \"" + json + "\", \"quarantine_dir\": \"" +
                         tmp.Join("quarantine") + "\"}");
  chmod(config.c_str(), 0600);
  CapturedStdout out(tmp.Join("stdout"));
  testing::NotifySocket manager("@tavo-ready-test-" + std::to_string(getpid()));
  DaemonSettings settings;
  settings.configPath = config;
  settings.redelivery.StateDir = tmp.Join("state");
  settings.runtimeDir = tmp.Join("run");  // never the machine's /run
  settings.serviceLink = [&manager] {
    ServiceLink link;
    auto notifier = NewSocketNotifier(manager.address());
    if (notifier.ok()) link.notifier = std::move(*notifier);
    return link;
  };
  // The daemon runs on a thread of its own, and the signal goes to that
  // thread: its handler then writes to the descriptor that the same thread
  // closes at the end (as the daemon's own main thread does).
  std::promise<int> status;
  auto exited = status.get_future();
  std::thread daemon([&settings, &status] { status.set_value(RunDaemon(settings)); });
  struct StopAndJoin {
    std::thread& t;
    ~StopAndJoin() {
      if (!t.joinable()) return;
      pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
  } guard{daemon};
  auto ready = manager.Receive(20s);
  ASSERT_TRUE(ready);
  const std::string log = out.Text();  // everything logged before READY
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=Watching 2 directories; none sent since ", 0), 0u)
      << *ready;
  EXPECT_NE(log.find("msg=\"File watcher started\" dir=" + json + " dir=" + pdf + "\n"),
            std::string::npos)
      << log;
  pthread_kill(daemon.native_handle(), SIGTERM);
  auto got = manager.ReceiveUntil("STOPPING=1", 10s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "STOPPING=1");
  daemon.join();
  EXPECT_EQ(exited.get(), 0);
  EXPECT_EQ(manager.Receive(200ms), std::nullopt);  // no watchdog asked for: no pings
}

}  // namespace
}  // namespace tavo::daemon
