#include "upload/uploader.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/local_time.h"
#include "support/temp_dir.h"
#include "upload/record_body.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

// Every destination in these tests carries this key, and the fixture's destructor searches the log
// for it. It must therefore be a text that no path or message contains by chance.
constexpr const char* kKey = "s3cr3t-key";

// 31 January 2024, 14:25:01 in the local time zone.
std::chrono::system_clock::time_point fixedNow() {
  // Worked out once: the uploads' threads call it at once, and mktime
  // reads the time zone in a way ThreadSanitizer cannot follow.
  static const auto at = testing::LocalTime(2024, 1, 31, 14, 25, 1);
  return at;
}

// Gives the permission bits as four octal digits, such as "0644", or "missing" when stat fails.
// The tests use "missing" to show that no quarantine directory was made. stat follows links, so
// for a link the mode is that of its target.
std::string fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  // The mask leaves at most 07777, so four digits and the terminator fit into the 8 bytes.
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

class UploaderTest : public ::testing::Test {
 protected:
  // The mode of a new file depends on the umask of the process, which differs between shells. It
  // is set here because some tests compare exact modes.
  UploaderTest() { umask(022); }
  ~UploaderTest() override {
    // Runs after each test, over the records left since the last Clear(). The members still exist
    // while a destructor's body runs, so the log can be read here.
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  void make(std::string quarantineDir, UploaderSettings s = fastSettings()) {
    // Set even when a test brings its own settings: the quarantine name holds the time, and the
    // fixed clock makes it predictable. 14:25:01 on 31 January 2024 gives the suffix
    // 20240131-142501.
    s.Now = fixedNow;
    uploader_ = NewUploader(std::move(quarantineDir), ex_, tq_, log_.logger(), s);
  }
  // The first wait is 20 ms and each further one doubles, so five failed attempts cost 620 ms of
  // waiting instead of minutes. Tests that need a wait to be still running raise
  // UploadInitialDelay to 60 s.
  static UploaderSettings fastSettings() {
    UploaderSettings s;
    s.UploadInitialDelay = 20ms;
    s.ConnectTimeout = 5s;
    s.StallTimeout = 5s;
    return s;
  }

  // Starts one upload; the future is ready when onDone has run.
  std::future<void> start(bool pdf, const std::string& path, const std::string& url,
                          const async::CancelToken& ctx = {}, Places* places = nullptr) {
    // A promise cannot be copied, so it is shared: that keeps the callback copyable. The callback
    // also runs after this function has returned, so nothing it uses may live in this frame, apart
    // from the fixture itself.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = [this, p, calls] {
      // Counted before the promise is set, so a test that has waited for all its futures reads the
      // full number.
      ++doneCalls_;
      // A second set_value would throw on an executor thread; reporting the extra call here gives
      // a readable test failure instead.
      if (++*calls > 1) return ADD_FAILURE() << "onDone called twice";
      p->set_value();
    };
    // Each upload borrows its destination until its end.
    const Destination& dest = dests_.emplace_back(Destination{url, kKey});
    if (pdf) {
      uploader_->UploadPDF(ctx, path, dest, done, places);
    } else {
      uploader_->UploadJSON(ctx, path, dest, done, places);
    }
    return f;
  }
  void run(bool pdf, const std::string& path, const std::string& url,
           const async::CancelToken& ctx = {}) {
    // The limit turns an upload that hangs into a failure. ASSERT_EQ returns from this helper
    // only, so the checks of the calling test still run afterwards.
    ASSERT_EQ(start(pdf, path, url, ctx).wait_for(60s), std::future_status::ready);
  }

  std::string fileAttr(const std::string& path) { return " file=" + path; }

  // The order of these members matters. They are destroyed in reverse, so uploader_ goes first,
  // while the destinations, log, timers and executor it borrows still exist, and the timer queue
  // goes before the executor it was built on.
  testing::TempDir dir_;
  TestHttpServer server_;
  async::Executor ex_{2};
  async::TimerQueue tq_{ex_};
  testing::CapturedLog log_;
  // A deque keeps references to its elements valid when emplace_back adds another. A vector would
  // move them as it grows, under uploads that still hold a reference.
  std::deque<Destination> dests_;
  std::atomic<int> doneCalls_{0};
  std::unique_ptr<Uploader> uploader_;
};

TEST_F(UploaderTest, SuccessLogsSentThenFinished) {
  make(dir_.Join("q"));
  std::string path = dir_.Write("incident.json", R"({"caseheadword":"Fire"})");
  std::string url = server_.Url() + "/api/incident/generic";
  run(false, path, url);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"File sent successfully\" url=" + url + " http_status=200",
                "level=INFO msg=\"Upload finished\" file=" + path + " status=uploaded",
            }));
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Neither make() nor a successful upload creates the quarantine directory.
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");
}

// A success whose body never ends is still a success, once the answer time
// is up: one attempt, the upload finishes, and the next upload gets the
// wire at once.
TEST_F(UploaderTest, EndlessSuccessAnswerIsOneSuccessfulAttempt) {
  UploaderSettings s = fastSettings();
  s.AnswerBodyTime = 1s;
  // With a single slot the second upload can reach the server only after the first has given the
  // slot back, so its success shows that the endless answer was really cut off.
  s.MaxRequestsOnWire = 1;
  make(dir_.Join("q"), s);
  server_.SetHandler([](const testing::RecordedRequest& q) {
    if (q.body.find("second") != std::string::npos) return Reply::With(201, "created");
    Reply r = Reply::With(200, "8 bytes.");
    // Eight bytes every 200 ms keep the connection busy, well inside the 5 s stall limit. What
    // ends this answer is therefore AnswerBodyTime, after 1 s.
    r.trickleBytes = 8;
    r.trickleEvery = 200ms;
    return r;
  });
  const std::string first = dir_.Write("first.json", R"({"caseheadword":"first"})");
  const std::string second = dir_.Write("second.json", R"({"caseheadword":"second"})");
  const std::string url = server_.Url() + "/api/incident/generic";
  const auto began = std::chrono::steady_clock::now();
  auto a = start(false, first, url);
  auto b = start(false, second, url);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  // About 1 s is expected, the answer time of the first upload; the rest is room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  const auto lines = log_.Lines();
  for (const auto& f : {first, second}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "level=INFO msg=\"Upload finished\" file=" + f + " status=uploaded"),
              lines.end())
        << f;
  }
  EXPECT_EQ(server_.Requests().size(), 2u);  // one attempt each
}

TEST_F(UploaderTest, RefusalIsOneAttemptThenQuarantine) {
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::With(500, "oops"); });
  make(dir_.Join("quarantine/nested"));  // missing parents are created
  // Every user may reach the record (the temporary directory is private).
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string content = "%PDF-1.4 refused";
  std::string path = dir_.Write("ABC-123_report.pdf", content);
  run(true, path, server_.Url() + "/api/incident/pdf");
  // The time goes between the stem and the extension, so ABC-123_report.pdf becomes
  // ABC-123_report_20240131-142501.pdf and keeps its type.
  std::string dest = dir_.Join("quarantine/nested/ABC-123_report_20240131-142501.pdf");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "level=ERROR msg=\"Server rejected upload, no retry\" file=" + path +
                                  " http_status=500 body=oops status=failed",
                              "level=INFO msg=\"Copied failed file to quarantine\" file=" + path +
                                  " dest=" + dest + " status=failed_quarantined_copy",
                          }));
  // A 500 counts as the API's decision about this record, not as a passing trouble, so no second
  // request follows.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(testing::Slurp(dest), content);
  // Others may read this record, so they may read the copy too; the next test shows the opposite
  // case, where 0600 stays 0600.
  EXPECT_EQ(fileMode(dest), "0644");
  EXPECT_EQ(testing::Slurp(path), content);  // the original stays
}

TEST_F(UploaderTest, QuarantineCopyKeepsTheRecordsPrivacyAndReplacesAPlantedLink) {
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::With(400, "no"); });
  make(dir_.Join("q"));
  std::string path = dir_.Write("private.json", R"({"caseheadword":"Fire"})");
  chmod(path.c_str(), 0600);
  // Someone planted a link under the name the copy will get.
  std::string victim = dir_.Write("victim", "untouched");
  // The directory has to exist before the upload so that the link can be placed in it. The
  // uploader must accept a quarantine directory that is already there.
  ASSERT_EQ(mkdir(dir_.Join("q").c_str(), 0755), 0);
  std::string dest = dir_.Join("q/private_20240131-142501.json");
  ASSERT_EQ(symlink(victim.c_str(), dest.c_str()), 0);
  run(false, path, server_.Url() + "/x");
  EXPECT_EQ(log_.Lines().back(), "level=INFO msg=\"Copied failed file to quarantine\" file=" +
                                     path + " dest=" + dest + " status=failed_quarantined_copy");
  EXPECT_EQ(fileMode(dest), "0600");
  EXPECT_EQ(testing::Slurp(dest), testing::Slurp(path));
  // A copy written through the link would have changed this file. The link itself has to be
  // replaced by a new regular file.
  EXPECT_EQ(testing::Slurp(victim), "untouched");
  EXPECT_EQ(testing::CountEntries(dir_.Join("q")), 1);  // no temporary left
}

// The entry is a link with a record's name that points to some other file. Following it would send
// that file's content to the API or copy it to quarantine, so both body kinds must stop before
// either step.
TEST_F(UploaderTest, EntrySwappedForALinkIsSkippedWithoutRetryOrCopy) {
  make(dir_.Join("q"));
  std::string secret = dir_.Write("secret", "root only");
  for (bool pdf : {false, true}) {
    std::string path = dir_.Join(pdf ? "leak.pdf" : "leak.json");
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    run(pdf, path, server_.Url() + "/x");
    EXPECT_EQ(log_.Lines().back(),
              "level=WARN msg=\"Skipping file that is not a regular file\" file=" + path);
  }
  // One warning for each of the two kinds and nothing else: the skip is final, with no failed
  // attempts logged before it.
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");
}

// A body is built only once its request can go on the wire, so a file
// that changes while its upload waits for a slot is sent as it is then.
TEST_F(UploaderTest, BodiesAreBuiltOnlyWhenASlotIsFree) {
  UploaderSettings s = fastSettings();
  s.MaxRequestsOnWire = 1;
  make("", s);
  std::promise<void> firstArrived;
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the handler and waited on there, while the test keeps the
  // promise and decides when the first request is answered.
  std::shared_future<void> go = release->get_future().share();
  std::atomic<int> seen{0};
  server_.SetHandler([&, go](const testing::RecordedRequest&) {
    // The first request alone is held, and it keeps the one slot busy. The 10 s limit lets the
    // server thread go on if the test stops before it releases it.
    if (seen++ == 0) {
      firstArrived.set_value();
      go.wait_for(10s);
    }
    return Reply::With(201);
  });
  std::string a = dir_.Write("a.json", R"({"caseheadword":"A"})");
  std::string b = dir_.Write("b.json", R"({"caseheadword":"old"})");
  auto fa = start(false, a, server_.Url() + "/x");
  ASSERT_EQ(firstArrived.get_future().wait_for(10s), std::future_status::ready);
  auto fb = start(false, b, server_.Url() + "/x");
  std::this_thread::sleep_for(100ms);  // b has passed its checks and waits for the slot
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Replaced after b was started but before it has the slot. Had the body been built at the start,
  // the server would receive "old".
  dir_.Write("b.json", R"({"caseheadword":"new"})");
  release->set_value();
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The API record has other field names than the file: caseheadword arrives as incidentTitle.
  EXPECT_EQ(reqs[1].body, R"({"incidentTitle":"new"})");
}

// Records in flight share one byte budget: with room for one record at a
// time, four records go to the API one after the other, each whole; a
// record that costs more than the whole budget still goes, alone.
TEST_F(UploaderTest, RecordsInFlightShareTheBudget) {
  const std::string record = R"({"caseinfo":")" + std::string(100 * 1024, '<') + R"("})";
  // One and a half times a record's cost has room for one record but not for two. The second
  // budget, 1000 bytes, is less than the record itself and must not block it for good.
  for (const std::size_t budget : {RecordCost(record.size()) * 3 / 2, std::size_t{1000}}) {
    SCOPED_TRACE(budget);
    UploaderSettings s = fastSettings();
    s.RecordBudget = budget;
    make("", s);
    std::atomic<int> inHandler{0}, most{0};
    server_.SetHandler([&](const testing::RecordedRequest&) {
      const int now = ++inHandler;
      // Raises `most` to `now` unless it is already as high. A failed exchange loads the current
      // value into m, so the loop ends when another thread has stored an equal or larger number.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      // Holds each request long enough for a second one to overlap with it, if the budget let it
      // out.
      std::this_thread::sleep_for(150ms);
      --inHandler;
      return Reply::With(201);
    });
    std::vector<std::future<void>> uploads;
    std::vector<std::string> paths;
    // Each upload has its own path. Uploads of one path take turns anyway, so they would prove
    // nothing about the budget.
    for (int i = 0; i < 4; ++i) {
      paths.push_back(dir_.Write("r" + std::to_string(i) + ".json", record));
      uploads.push_back(start(false, paths.back(), server_.Url() + "/x"));
    }
    for (auto& f : uploads) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(most, 1);
    const std::string want = R"({"incidentDescription":")" + [] {
      std::string s;
      for (int i = 0; i < 100 * 1024; ++i) s += "\\u003c";
      return s;
    }() + R"("})";
    const auto reqs = server_.Requests();
    // The server keeps the requests of both rounds: the second round finds eight, of which the
    // last four are its own.
    ASSERT_GE(reqs.size(), 4u);
    for (auto it = reqs.end() - 4; it != reqs.end(); ++it) {
      EXPECT_EQ(it->body, want);
      EXPECT_EQ(it->Header("Content-Length"), std::to_string(want.size()));
    }
    // The budget belongs to the settings an uploader is built with, so each round uses a new one.
    // This one goes after all its uploads have ended.
    uploader_.reset();
  }
}

// The file holds a little over 9 MiB, that is 9,437,184 bytes of text plus the JSON around it,
// against a limit of 8 MiB. The size error is treated like any other failed attempt: it is
// retried, in case the file has changed by then.
TEST_F(UploaderTest, RecordOverTheSizeLimitFailsEachAttemptUnreadThenIsQuarantined) {
  make(dir_.Join("q"));
  std::string path =
      dir_.Write("huge.json", "{\"caseinfo\":\"" + std::string(9 << 20, 'x') + "\"}");
  run(false, path, server_.Url() + "/x");
  auto lines = log_.Lines();
  // Five failed attempts, the final error and the quarantine record.
  ASSERT_EQ(lines.size(), 7u);
  const std::string err = path + ": file is larger than 8 MiB";
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(lines[n - 1], "level=WARN msg=\"Upload attempt failed\" file=" + path +
                                " attempt=" + std::to_string(n) + " error=\"" + err + "\"");
  }
  EXPECT_EQ(lines[5], "level=ERROR msg=\"Failed to upload file after multiple retries\" file=" +
                          path + " error=\"" + err + "\" status=failed");
  EXPECT_EQ(lines[6].rfind("level=INFO msg=\"Copied failed file to quarantine\"", 0), 0u);
  EXPECT_TRUE(server_.Requests().empty());
  // The limit applies to building a body, not to the copy: quarantine gets the whole file.
  EXPECT_EQ(testing::Slurp(dir_.Join("q/huge_20240131-142501.json")), testing::Slurp(path));
}

TEST_F(UploaderTest, TransientAnswersAreRetriedOtherRefusalsAreFinal) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{408, true}, {429, true},  {502, true},  {503, true},
               {504, true}, {400, false}, {404, false}, {500, false}};
  make(dir_.Join("q"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    log_.Clear();
    // Each case has its own counter and its own handler that refers to it. run() returns after the
    // upload has ended, so no request of one case reaches the handler of the next.
    std::atomic<int> seen{0};
    server_.SetHandler([&](const testing::RecordedRequest&) {
      // The refusal is given once and then the server accepts. A status that is wrongly retried
      // would therefore end as a success with two requests, and one wrongly taken as final would
      // stop at one.
      return seen++ == 0 ? Reply::With(c.status, "busy") : Reply::With(201);
    });
    std::string path = dir_.Write("s" + std::to_string(c.status) + ".json", "{\"x\":1}");
    run(false, path, server_.Url() + "/x");
    auto lines = log_.Lines();
    const std::string err = "HTTP Error: status code " + std::to_string(c.status) + ", body: busy";
    if (c.retried) {
      // The failed attempt, then "File sent successfully", then "Upload finished"; the middle one
      // is covered by the first test.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], "level=WARN msg=\"Upload attempt failed\" file=" + path +
                              " attempt=1 error=\"" + err + "\"");
      EXPECT_EQ(lines[2], "level=INFO msg=\"Upload finished\" file=" + path + " status=uploaded");
      EXPECT_EQ(seen, 2);
    } else {
      // The refusal and the quarantine copy, with no attempt record before them.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].rfind("level=ERROR msg=\"Server rejected upload, no retry\"", 0), 0u);
      EXPECT_EQ(seen, 1);
    }
  }
}

// One path's uploads run one after the other, so the newest version is the
// last the API receives.
TEST_F(UploaderTest, NewerVersionWaitsForTheAttemptInFlightAndSupersedesTheOlder) {
  make(dir_.Join("q"));
  std::mutex mu;
  // Both flags are guarded by `mu`, since requests on different connections may be handled at the
  // same time.
  bool firstAnswered = false, overlapped = false;
  std::promise<void> firstArrived;
  server_.SetHandler([&](const testing::RecordedRequest& q) {
    bool first = q.body.find("v1") != std::string::npos;
    if (first) {
      firstArrived.set_value();
      // Keeps v1 in flight while the test starts v2 and v3, so both arrive as newer versions of a
      // running upload.
      std::this_thread::sleep_for(300ms);
      std::lock_guard<std::mutex> lock(mu);
      firstAnswered = true;
      // A 503 would normally lead to a retry. Here v1 has been superseded in the meantime, so it
      // must end instead of sending an old version again.
      return Reply::With(503, "redeploying");
    }
    std::lock_guard<std::mutex> lock(mu);
    // Any other request that arrives before v1 has its answer means that two uploads of one path
    // were on the wire together.
    if (!firstAnswered) overlapped = true;
    return Reply::With(201);
  });
  std::string path = dir_.Write("incident.json", R"({"caseheadword":"v1"})");
  auto f1 = start(false, path, server_.Url() + "/x");
  ASSERT_EQ(firstArrived.get_future().wait_for(10s), std::future_status::ready);
  dir_.Write("incident.json", R"({"caseheadword":"v2"})");
  auto f2 = start(false, path, server_.Url() + "/x");
  dir_.Write("incident.json", R"({"caseheadword":"v3"})");
  auto f3 = start(false, path, server_.Url() + "/x");
  for (auto* f : {&f1, &f2, &f3}) ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // v1, then only the newest: v3
  EXPECT_EQ(reqs[1].body, R"({"incidentTitle":"v3"})");
  const std::string superseded =
      "level=INFO msg=\"Upload superseded by a newer version\" file=" + path + " status=cancelled";
  auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), superseded), 2);  // v2 unsent, v1 not retried
  EXPECT_EQ(lines.back(), "level=INFO msg=\"Upload finished\" file=" + path + " status=uploaded");
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");  // no quarantine copy of the old version
}

TEST_F(UploaderTest, NewerVersionEndsTheOlderOnesBackoffAtOnce) {
  UploaderSettings s = fastSettings();
  // Far longer than the 10 s the futures are given, so the test can pass only if the newer upload
  // cuts the wait short.
  s.UploadInitialDelay = 60s;
  make("", s);
  std::atomic<int> seen{0};
  server_.SetHandler([&](const testing::RecordedRequest&) {
    return seen++ == 0 ? Reply::With(503) : Reply::With(201);
  });
  std::string path = dir_.Write("incident.json", R"({"caseheadword":"v1"})");
  auto f1 = start(false, path, server_.Url() + "/x");
  auto end = std::chrono::steady_clock::now() + 10s;
  // The first log record is the failed attempt. Starting v2 before it appears would test an
  // attempt in flight instead of a back-off.
  while (log_.Lines().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log_.Lines().size(), 1u);  // attempt 1 failed; a 60 s wait has begun
  dir_.Write("incident.json", R"({"caseheadword":"v2"})");
  auto f2 = start(false, path, server_.Url() + "/x");
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_.Requests().back().body, R"({"incidentTitle":"v2"})");
  // The wait that was cut short must also have taken its timer back; left armed, it would stay in
  // the queue for up to a minute.
  EXPECT_EQ(tq_.ArmedCount(), 0u);
}

TEST_F(UploaderTest, NoAnswerRetriesFiveTimesWithGrowingWaitsThenQuarantines) {
  make(dir_.Join("q"));
  std::string path =
      dir_.Write("incident.json", "{}x");  // not empty, not JSON: fails before sending
  std::string url = "http://127.0.0.1:1/api/incident/generic";
  auto began = std::chrono::steady_clock::now();
  run(false, path, url);
  auto lines = log_.Lines();
  // Entry i of Times() belongs to entry i of Lines(). The two are read one after the other, which
  // is sound here because the upload has ended and adds no more records.
  auto times = log_.Times();
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].rfind("level=WARN msg=\"Upload attempt failed\" file=" + path +
                                 " attempt=" + std::to_string(i + 1) + " error=",
                             0),
              0u)
        << lines[i];
  }
  EXPECT_EQ(lines[5].rfind(
                "level=ERROR msg=\"Failed to upload file after multiple retries\" file=" + path +
                    " error=",
                0),
            0u);
  EXPECT_NE(lines[5].find(" status=failed"), std::string::npos);
  // The final record carries the fifth attempt's error.
  std::string err5 = lines[4].substr(lines[4].find(" error=") + 7);
  // The 7 added above is the length of " error=". What follows is taken over with its quotes, so
  // it can be put back into the expected line unchanged.
  EXPECT_EQ(lines[5], "level=ERROR msg=\"Failed to upload file after multiple retries\" file=" +
                          path + " error=" + err5 + " status=failed");
  EXPECT_EQ(lines[6].rfind("level=INFO msg=\"Copied failed file to quarantine\"", 0), 0u);
  // Waits of 20, 40, 80, 160 and 320 ms: the one after the last attempt too.
  for (int i = 1; i < 6; ++i) EXPECT_GE(times[i] - times[i - 1], 20ms * (1 << (i - 1))) << i;
  // The sum of the five waits: 20 + 40 + 80 + 160 + 320 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 620ms);
}

TEST_F(UploaderTest, UnreachableServerIsRetriedAndMissingFileFailsTheCopy) {
  make(dir_.Join("q"));
  std::string path = dir_.Join("vanished.json");
  run(false, path, "http://127.0.0.1:1/x");
  auto lines = log_.Lines();
  // The failed size check adds one record to the usual seven. It does not end the upload: a
  // missing file goes through all five attempts, the final error and then a copy that fails as
  // well.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "level=WARN msg=\"Failed to check file size, proceeding with upload\" file=" +
                          path + " error=\"open " + path + ": no such file or directory\"");
  EXPECT_EQ(lines[7].rfind("level=ERROR msg=\"Failed to copy file to quarantine\" file=" + path +
                               " dest=" + dir_.Join("q/vanished_20240131-142501.json") + " error=",
                           0),
            0u)
      << lines[7];
}

TEST_F(UploaderTest, ConnectionRefusedIsRetried) {
  UploaderSettings s = fastSettings();
  // Shows that the number of attempts comes from the settings. The four records are two failed
  // attempts, the final error and the note that quarantine is off.
  s.MaxUploadRetries = 2;
  make("", s);
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  run(false, path, "http://127.0.0.1:1/x");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[1].rfind("level=WARN msg=\"Upload attempt failed\" file=" + path + " attempt=2", 0),
      0u);
  EXPECT_EQ(lines[3],
            "level=INFO msg=\"Quarantine disabled, keeping failed file in original "
            "directory\" file=" +
                path + " status=failed_not_quarantined");
}

TEST_F(UploaderTest, QuarantineDirThatIsAFileIsLogged) {
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::With(400, ""); });
  // A regular file stands where the directory should be, so creating the directory must fail. The
  // upload still ends, and its record stays where it was.
  std::string blocker = dir_.Write("blocker", "x");
  make(blocker);
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  run(false, path, server_.Url());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=ERROR msg=\"Server rejected upload, no retry\" file=" + path +
                          " http_status=400 body=\"\" status=failed");
  EXPECT_EQ(lines[1].rfind("level=ERROR msg=\"Failed to create quarantine directory\" dir=" +
                               blocker + " error=",
                           0),
            0u)
      << lines[1];
}

TEST_F(UploaderTest, CancelledBeforeTheFirstAttemptSendsNothing) {
  make(dir_.Join("q"));
  async::CancelSource src;
  // The token fires before the upload is started. The message then is "Upload cancelled", while a
  // token that fires later gives "Upload cancelled during backoff".
  src.Cancel();
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  run(false, path, server_.Url(), src.token());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "level=INFO msg=\"Upload cancelled\" file=" + path +
                                  " reason=\"context canceled\" status=cancelled",
                          }));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");
}

TEST_F(UploaderTest, CancelledInFlightEndsAtOnceWithoutQuarantine) {
  server_.SetHandler([](const testing::RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  make(dir_.Join("q"));
  async::CancelSource src;
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  auto done = start(false, path, server_.Url(), src.token());
  // The request must have reached the server before the token fires, or this would become the case
  // of the test above.
  ASSERT_TRUE(server_.WaitForRequests(1));
  auto t0 = std::chrono::steady_clock::now();
  src.Cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Below the 5 s stall limit, so it was the token that ended the request and not a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The aborted request is first logged as a failed attempt like any other. The back-off that
  // follows finds the token fired and ends the upload as cancelled.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "level=WARN msg=\"Upload attempt failed\" file=" + path +
                                  " attempt=1 error=\"context canceled\"",
                              "level=INFO msg=\"Upload cancelled during backoff\" file=" + path +
                                  " reason=\"context canceled\" status=cancelled",
                          }));
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");
}

// Records how an upload gives its place back and asks for one again; a
// place is granted only when the test says so.
class RecordingPlaces : public Places {
 public:
  void Leave() override { note("leave"); }
  // Keeps `resume` without calling it, so the upload stays queued until the test calls Grant().
  void Rejoin(std::function<bool()> resume) override {
    std::lock_guard lock(mu_);
    events_.push_back("rejoin");
    queued_.push_back(std::move(resume));
    cv_.notify_all();
  }
  // Waits for a queued upload and hands it a place; whether it took it.
  bool Grant() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !queued_.empty(); })) {
      ADD_FAILURE() << "no upload asked for a place";
      return false;
    }
    auto resume = std::move(queued_.front());
    queued_.pop_front();
    // The lock is given up before the upload resumes. An upload that calls Leave() or Rejoin()
    // from inside resume() would otherwise lock a mutex its own thread already holds.
    lock.unlock();
    return resume();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void note(const char* what) {
    std::lock_guard lock(mu_);
    events_.push_back(what);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::deque<std::function<bool()>> queued_;
};

// An upload holds its place only while it works: it gives it back for each
// back-off wait and goes on only once it has one again.
TEST_F(UploaderTest, BackoffWaitsHoldNoPlace) {
  make(dir_.Join("q"));
  std::atomic<int> seen{0};
  server_.SetHandler([&](const testing::RecordedRequest&) {
    // Two refusals make two back-off waits, and the third attempt succeeds.
    return seen++ < 2 ? Reply::With(503, "busy") : Reply::With(200);
  });
  RecordingPlaces places;
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  auto done = start(false, path, server_.Url() + "/x", {}, &places);
  ASSERT_TRUE(places.Grant());
  EXPECT_EQ(seen, 1);  // the second attempt waited for its place
  ASSERT_TRUE(places.Grant());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen, 3);
  // An upload starts out holding a place, so the first event is "leave". Each of the two waits
  // gives the place back and asks for it again, and the last "leave" is the end of the upload.
  EXPECT_EQ(places.Events(),
            (std::vector<std::string>{"leave", "rejoin", "leave", "rejoin", "leave"}));
}

// An upload that queues for a place ends at once when the token fires, and
// refuses the place it is later offered.
TEST_F(UploaderTest, CancelledWhileQueuedForAPlaceEndsAtOnceAndTakesNone) {
  make(dir_.Join("q"));
  async::CancelSource src;
  struct Holding : RecordingPlaces {
    std::promise<void> rejoined;
    void Rejoin(std::function<bool()> resume) override {
      // The request is queued before the promise is set, so once the future is ready Grant() finds
      // an entry.
      RecordingPlaces::Rejoin(std::move(resume));
      rejoined.set_value();
    }
  } places;
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  auto done = start(false, path, "http://127.0.0.1:1/x", src.token(), &places);
  ASSERT_EQ(places.rejoined.get_future().wait_for(10s), std::future_status::ready);
  src.Cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The upload has already ended, so resume() must answer false. Otherwise the place would count
  // as taken by an upload that no longer gives it back.
  EXPECT_FALSE(places.Grant());
  // There is no second "leave": the upload gave its place back before the wait and never got
  // another.
  EXPECT_EQ(places.Events(), (std::vector<std::string>{"leave", "rejoin"}));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "level=INFO msg=\"Upload cancelled during backoff\" file=" + path +
                          " reason=\"context canceled\" status=cancelled");
}

TEST_F(UploaderTest, CancelledDuringTheLastWaitEndsEarlyWithoutFinalError) {
  UploaderSettings s = fastSettings();
  // With one attempt the only wait is the one after the last attempt. Cancelling in it must end
  // the upload as cancelled, without the final error or a quarantine copy, although no attempt was
  // left.
  s.MaxUploadRetries = 1;
  s.UploadInitialDelay = 60s;
  make(dir_.Join("q"), s);
  async::CancelSource src;
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  auto done = start(false, path, "http://127.0.0.1:1/x", src.token());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (log_.Lines().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // The attempt has failed, yet the upload has not ended, so it is in the 60 s wait.
  ASSERT_EQ(done.wait_for(100ms), std::future_status::timeout);  // waiting
  src.Cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "level=INFO msg=\"Upload cancelled during backoff\" file=" + path +
                          " reason=\"context canceled\" status=cancelled");
  EXPECT_EQ(fileMode(dir_.Join("q")), "missing");
}

// Waiting uploads hold timers, not threads; everything is released after.
TEST_F(UploaderTest, ManyUploadsInBackoffKeepThreadsAndFds) {
  // Counted before the uploader exists, so the final comparison also covers the descriptors the
  // uploader opened for itself.
  int fdsBefore = testing::CountEntries("/proc/self/fd");
  UploaderSettings s = fastSettings();
  s.UploadInitialDelay = 60s;
  make("", s);
  async::CancelSource src;
  std::string path = dir_.Write("a.json", "{\"x\":1}");
  // One complete upload starts the threads that are made on first use, both the server's and the
  // uploader's, so the count below is a steady base. It also adds the extra one in N + 1 further
  // down.
  run(false, path, server_.Url());  // every thread of the test's server exists now
  log_.Clear();
  int threadsBefore = testing::CountEntries("/proc/self/task");
  constexpr int N = 200;
  std::vector<std::future<void>> done;
  for (int i = 0; i < N; ++i) {  // distinct paths: one path's uploads run one at a time
    std::string p = dir_.Write("f" + std::to_string(i) + ".json", "{\"x\":1}");
    done.push_back(start(false, p, "http://127.0.0.1:1/x", src.token()));
  }
  auto end = std::chrono::steady_clock::now() + 20s;
  // Each upload logs one failed attempt before its wait, so N records mean that all of them are
  // waiting.
  while (log_.Lines().size() < static_cast<size_t>(N) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log_.Lines().size(), static_cast<size_t>(N));
  EXPECT_EQ(testing::CountEntries("/proc/self/task"), threadsBefore);
  EXPECT_EQ(tq_.ArmedCount(), 1u);  // the waits share one timer
  src.Cancel();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(doneCalls_.load(), N + 1);
  EXPECT_EQ(tq_.ArmedCount(), 0u);
  uploader_.reset();
  // The server closes its end of the kept-alive connection soon after.
  auto until = std::chrono::steady_clock::now() + 5s;
  // The other end closes the connection in its own time, so the count is polled for up to 5 s
  // instead of being read once.
  while (testing::CountEntries("/proc/self/fd") != fdsBefore &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::CountEntries("/proc/self/fd"), fdsBefore);
}

// Requests beyond the wire limit wait their turn, in the order given, and
// all get through; the wait counts as no stall.
TEST_F(UploaderTest, RequestsBeyondTheWireLimitWaitTheirTurn) {
  UploaderSettings s = fastSettings();
  // The last pair starts after three rounds, about 1.2 s, which is more than this limit. If
  // waiting for a slot counted as a stall, those uploads would fail.
  s.StallTimeout = 1s;
  s.MaxRequestsOnWire = 2;
  // One worker: the uploads ask for their slots in the order they started.
  async::Executor one{1};
  async::TimerQueue timers{one};
  uploader_ = NewUploader("", one, timers, log_.logger(), s);
  server_.SetHandler([](const testing::RecordedRequest&) {
    Reply r = Reply::With(204);
    r.delay = 400ms;
    return r;
  });
  constexpr int N = 8;  // 4 rounds of 400 ms: longer than the stall limit
  std::vector<std::future<void>> results;
  for (int i = 0; i < N; ++i) {
    std::string path = dir_.Write(std::to_string(i) + ".json", "{\"x\":1}");
    results.push_back(start(false, path, server_.Url() + "/" + std::to_string(i)));
  }
  for (auto& f : results) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // This uploader borrows the executor and the timers declared in this test. They are destroyed
  // when the test returns, before the fixture's members, so the uploader has to go now.
  uploader_.reset();
  auto lines = log_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("status=uploaded") != l.npos; }),
            N);
  // The client's port identifies a connection. Eight requests over at most two ports show that
  // connections are reused.
  std::set<int> connections;
  for (const auto& q : server_.Requests()) connections.insert(q.remotePort);
  EXPECT_LE(connections.size(), 2u);
  ASSERT_EQ(server_.Requests().size(), static_cast<size_t>(N));
  // In the order given: the first two went out together, the rest waited.
  std::set<std::string> firstTwo{server_.Requests()[0].path, server_.Requests()[1].path};
  // Compared as a set because the first two requests leave together and may arrive in either
  // order.
  EXPECT_EQ(firstTwo, (std::set<std::string>{"/0", "/1"}));
}

// One engine thread and MaxRequestsOnWire connections serve any number of
// waiting uploads; cancelling ends those on the wire and those waiting;
// nothing leaks.
TEST_F(UploaderTest, ThousandWaitingUploadsKeepTheThreadCountAndLeaveNoFds) {
  constexpr int N = 1000;
  std::vector<std::string> paths;
  for (int i = 0; i < N; ++i)
    paths.push_back(dir_.Write("w" + std::to_string(i) + ".json", "{\"x\":1}"));
  // Taken after the thousand files are written but before the second server and the uploader
  // exist, so both must have given back their descriptors by the end.
  int fdsBefore = testing::CountEntries("/proc/self/fd");
  async::CancelSource src;
  int threadsBefore = 0, threadsDuring = 0;
  {
    testing::SilentServer silent(testing::SilentServer::Mode::Hold);
    UploaderSettings s = fastSettings();
    // Longer than the test takes, so no request ends by itself and the cancel token is what ends
    // them all.
    s.StallTimeout = 60s;
    make("", s);
    // A warm-up on the normal server, so that the threads started on first use are in the count
    // before the thousand uploads begin.
    run(false, dir_.Write("warm.json", "{\"x\":1}"), server_.Url());
    // Every thread of the test's server exists now.
    doneCalls_ = 0;
    threadsBefore = testing::CountEntries("/proc/self/task");
    std::vector<std::future<void>> done;
    for (const auto& p : paths) done.push_back(start(false, p, silent.Url() + "/x", src.token()));
    // fastSettings() leaves this limit alone, so the default value applies.
    const std::size_t onTheWire = UploaderSettings{}.MaxRequestsOnWire;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (silent.Accepted() < onTheWire && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // room for any connection beyond the limit
    threadsDuring = testing::CountEntries("/proc/self/task");
    EXPECT_EQ(silent.Accepted(), onTheWire);
    // Every upload is still pending here, whether it is on the wire or waiting for a slot.
    EXPECT_EQ(doneCalls_.load(), 0);
    src.Cancel();
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(doneCalls_.load(), N);
    // The uploader goes before the silent server, which is destroyed at the end of this block.
    uploader_.reset();
  }
  std::printf("threads with the uploader idle: %d, with %d uploads waiting: %d\n", threadsBefore, N,
              threadsDuring);
  EXPECT_EQ(threadsDuring, threadsBefore);
  // The server closes its end of the kept-alive connection soon after.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (testing::CountEntries("/proc/self/fd") != fdsBefore &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::CountEntries("/proc/self/fd"), fdsBefore);
}

TEST_F(UploaderTest, EmptyFilesAreSkippedSilently) {
  make(dir_.Join("q"));
  // A JSON file counts as empty not only without bytes but also when it holds just an empty object
  // with white space around it.
  for (const char* name : {"empty.json", "Spaces.JSON", "empty.pdf"}) {
    std::string content = std::string(name) == "Spaces.JSON" ? " {} \n" : "";
    run(name[5] == 'p', dir_.Write(name, content), server_.Url());
  }
  EXPECT_TRUE(log_.Lines().empty());  // the skip record is DEBUG
  EXPECT_TRUE(server_.Requests().empty());
  // A PDF is empty only when it has no bytes at all.
  run(true, dir_.Write("brace.pdf", "{}"), server_.Url());
  // The total for the whole test: the files in the loop added nothing to it.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
}  // namespace tavo::upload

namespace tavo::upload {
namespace {

// A watch that, as the redelivery may, sends the path again from inside
// the end of its upload, and keeps what each call saw.
class SendAtEnd : public FailureWatch {
 public:
  SendAtEnd(Uploader& uploader, const Destination& dest) : uploader_(uploader), dest_(dest) {}
  void Starting(uint64_t upload, const std::string&, BodyKind) override {
    starting.push_back(upload);
  }
  void NoAnswer(uint64_t, const std::string&, BodyKind) override {}
  void Ended(uint64_t upload, const std::string& file, BodyKind kind, UploadEnd,
             const std::optional<QuarantineCopy>&) override {
    ended.push_back(upload);
    SingleSend what{file, kind, [file] {
                      auto f = base::WatchedFile::Open(file);
                      return f.ok() ? std::optional<base::WatchedFile>(std::move(*f))
                                    : std::nullopt;
                    }};
    uploader_.SendOnce({}, std::move(what), dest_,
                       [this](SendResult r) { result.set_value(r.how); });
  }
  std::vector<uint64_t> starting, ended;
  std::promise<SendEnd> result;

 private:
  Uploader& uploader_;
  const Destination& dest_;
};

// The upload has given its path back before its end is told: a send of the
// same path started from inside that end finds it free, and goes.
TEST_F(UploaderTest, ASendStartedFromInsideTheEndOfAnUploadFindsThePathFree) {
  make(dir_.Join("q"));
  const Destination& dest = dests_.emplace_back(Destination{server_.Url() + "/x", kKey});
  SendAtEnd watch(*uploader_, dest);
  // Set before the first upload, as SetFailureWatch requires.
  uploader_->SetFailureWatch(&watch);
  const std::string path = dir_.Write("r.json", "{\"caseheadword\":\"r\"}");
  run(false, path, server_.Url() + "/x");
  // Taking the future after run() is fine even if the send has already finished, since the promise
  // keeps its value.
  auto got = watch.result.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), SendEnd::Sent);
  // The upload itself and the single send from inside its end.
  EXPECT_EQ(server_.Requests().size(), 2u);
  // The single send is not announced as an upload. If it were, its end would start yet another
  // send from Ended().
  ASSERT_EQ(watch.starting.size(), 1u);
  EXPECT_EQ(watch.ended, watch.starting);  // one upload, one number
}

// A body that fails here as it goes out (a PDF that grows while it is
// read) is a failure of this device, not a missing answer: no redelivery
// would cure it.
TEST_F(UploaderTest, ABodyThatChangesSizeWhileSentIsNoMissingAnswer) {
  make(dir_.Join("q"));
  const std::string path = dir_.Write("doc.pdf", std::string(4 << 20, 'p'));
  // The server reads slowly, so most of the 4 MiB is still to be sent when the file grows 300 ms
  // later.
  server_.SetReadRate(1 << 20);
  // Uses UploadRuns directly, because the public interface reports no status. The lambda waits for
  // the result before it returns, so the promise, the destination and `runs` outlive the request.
  auto sent = std::async(std::launch::async, [&] {
    std::promise<base::Status> p;
    const Destination dest{server_.Url() + "/pdf", kKey};
    UploadRuns runs("", ex_, tq_, log_.logger(), fastSettings());
    runs.requests().sendMultipart({}, path, dest, [&](base::Status st) { p.set_value(st); });
    std::this_thread::sleep_for(300ms);
    // Four bytes are added, so the file goes from 4,194,304 to 4,194,308 bytes while its body is
    // being sent.
    std::ofstream(path, std::ios::app) << "more";
    return p.get_future().get();
  });
  base::Status st = sent.get();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(IsNoAnswer(st.error())) << st.error().Message();
  EXPECT_NE(st.error().Message().find("changed size"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace tavo::upload

namespace tavo::upload {
namespace {

// Keeps what the uploads told it.
class RecordingWatch : public FailureWatch {
 public:
  void Starting(uint64_t, const std::string&, BodyKind) override {}
  void NoAnswer(uint64_t, const std::string& file, BodyKind) override {
    std::lock_guard lock(mu);
    noAnswer.push_back(file);
  }
  void Ended(uint64_t, const std::string&, BodyKind, UploadEnd how,
             const std::optional<QuarantineCopy>& copy) override {
    std::lock_guard lock(mu);
    ended.push_back(how);
    copied.push_back(copy.has_value());
  }
  std::mutex mu;
  std::vector<std::string> noAnswer;
  std::vector<UploadEnd> ended;
  std::vector<bool> copied;
};

// What each answer makes of an upload: a refused key (401, 403, 407) ends
// it after one attempt, with its copy, as worth sending later (the watch
// hears of it before its end, like of a missing answer) and with one ERROR
// for the whole spell of refusals, which an accepted request ends; every
// other refusal stays final.
TEST_F(UploaderTest, EachAnswerEndsTheUploadAsItShould) {
  struct Case {
    int status;
    UploadEnd end;
    bool keyError;  // this one begins a spell of refused keys
  } cases[] = {
      {401, UploadEnd::KeyRefused, true},  {403, UploadEnd::KeyRefused, false},
      {407, UploadEnd::KeyRefused, false}, {400, UploadEnd::Refused, false},
      {404, UploadEnd::Refused, false},    {409, UploadEnd::Refused, false},
      {422, UploadEnd::Refused, false},    {500, UploadEnd::Refused, false},
      {201, UploadEnd::Uploaded, false},   {403, UploadEnd::KeyRefused, true},
  };
  make(dir_.Join("q"));
  RecordingWatch watch;
  uploader_->SetFailureWatch(&watch);
  const std::string url = server_.Url() + "/x";
  for (const auto& c : cases) {
    const std::string path = dir_.Write("s" + std::to_string(c.status) + ".json", "{\"x\":1}");
    SCOPED_TRACE(path);
    log_.Clear();
    std::atomic<int> seen{0};
    server_.SetHandler([&](const testing::RecordedRequest&) {
      ++seen;
      return Reply::With(c.status, "no");
    });
    run(false, path, url);
    EXPECT_EQ(seen, 1);  // no answer of these is tried again by the upload
    std::lock_guard lock(watch.mu);
    ASSERT_FALSE(watch.ended.empty());
    EXPECT_EQ(watch.ended.back(), c.end);
    const bool keyRefused = c.end == UploadEnd::KeyRefused;
    EXPECT_EQ(!watch.noAnswer.empty() && watch.noAnswer.back() == path, keyRefused);
    EXPECT_EQ(watch.copied.back(), c.end != UploadEnd::Uploaded);
    auto lines = log_.Lines();
    if (!keyRefused) {
      EXPECT_EQ(lines.front().find("API refused the station's key"), std::string::npos);
      continue;
    }
    std::vector<std::string> want;
    if (c.keyError) {
      want.push_back("level=ERROR msg=\"API refused the station's key\" http_status=" +
                     std::to_string(c.status) + " url=" + url + " action=\"" +
                     std::string(kKeyRefusedAction) + "\"");
    }
    want.push_back("level=WARN msg=\"Upload attempt failed\" file=" + path +
                   " attempt=1 error=\"HTTP Error: status code " + std::to_string(c.status) +
                   ", body: no\"");
    want.push_back("level=INFO msg=\"Copied failed file to quarantine\" file=" + path + " dest=" +
                   dir_.Join("q/s" + std::to_string(c.status) + "_20240131-142501.json") +
                   " status=failed_quarantined_copy");
    EXPECT_EQ(lines, want);
  }
  // The spells show in the status line's numbers.
  const UploadStats::Snapshot got = uploader_->Stats().Read();
  ASSERT_TRUE(got.keyRefusedSince);
  EXPECT_EQ(got.keyRefusedStatus, 403);
  EXPECT_FALSE(got.noAnswerSince);
  uploader_->Stats().ForgetKeyRefusal();
  EXPECT_FALSE(uploader_->Stats().Read().keyRefusedSince);
}

// A single send that meets a refused key says so, without the refusal's
// record: the spell's ERROR is the one record of it.
TEST_F(UploaderTest, ASingleSendMeetingARefusedKeyEndsAsKeyRefused) {
  make(dir_.Join("q"));
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::With(401, "who?"); });
  const std::string path = dir_.Write("r.json", "{\"caseheadword\":\"r\"}");
  const Destination& dest = dests_.emplace_back(Destination{server_.Url() + "/x", kKey});
  std::promise<SendResult> got;
  SingleSend what{path, BodyKind::JSONRecord, [path] {
                    auto f = base::WatchedFile::Open(path);
                    return f.ok() ? std::optional<base::WatchedFile>(std::move(*f)) : std::nullopt;
                  }};
  uploader_->SendOnce({}, std::move(what), dest, [&](SendResult r) { got.set_value(r); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  const SendResult r = f.get();
  EXPECT_EQ(r.how, SendEnd::KeyRefused);
  EXPECT_EQ(r.status, 401);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("level=ERROR msg=\"API refused the station's key\" http_status=401", 0),
            0u);
}

// Keeps how each upload ended and whether it was told of a missing answer.
class EndWatch : public FailureWatch {
 public:
  void Starting(uint64_t, const std::string&, BodyKind) override {}
  void NoAnswer(uint64_t, const std::string&, BodyKind) override { ++noAnswers; }
  void Ended(uint64_t, const std::string&, BodyKind, UploadEnd how,
             const std::optional<QuarantineCopy>&) override {
    ends.push_back(how);
  }
  std::atomic<int> noAnswers{0};
  std::vector<UploadEnd> ends;
};

// An address the HTTP client will not make a request to (found by
// fuzzing the configured address) fails here, on every attempt: never a
// missing answer, so neither "API unreachable" nor a redelivery that could
// never succeed.
TEST_F(UploaderTest, ARequestTheClientRefusesToMakeIsNoMissingAnswer) {
  make(dir_.Join("q"));
  EndWatch watch;
  uploader_->SetFailureWatch(&watch);
  const std::string path = dir_.Write("r.json", "{\"caseheadword\":\"r\"}");
  for (const char* url : {"http://a%2Fb/api/incident/generic", "http://[1:2]/api/incident/generic",
                          "http://a:b:80/api/incident/generic", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    UploadRuns runs("", ex_, tq_, log_.logger(), fastSettings());
    std::promise<base::Status> p;
    const Destination dest{url, kKey};
    runs.requests().sendJSONBody({}, path, dest, [&](base::Status st) { p.set_value(st); });
    base::Status st = p.get_future().get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is<RequestNotMadeDetail>()) << st.error().Message();
    EXPECT_FALSE(IsNoAnswer(st.error())) << st.error().Message();
    EXPECT_FALSE(runs.stats().Read().noAnswerSince);
  }
  run(false, path, "http://a%2Fb/api/incident/generic");
  EXPECT_EQ(watch.noAnswers.load(), 0);
  EXPECT_THAT(watch.ends, ::testing::ElementsAre(UploadEnd::Failed));
  EXPECT_FALSE(uploader_->Stats().Read().noAnswerSince);
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "msg=\"Failed to upload file after multiple retries\" file=" + path +
                  " error=\"parse \\\"http://a%2Fb/api/incident/generic\\\": Bad hostname\"")));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace tavo::upload
