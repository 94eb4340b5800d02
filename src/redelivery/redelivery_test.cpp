// The redelivery list against a real uploader and a local API that is down
// and comes back, with the probe shortened.
#include "redelivery/redelivery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "async/counter.h"
#include "base/sha256.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "upload/quarantine.h"

namespace tavo::redelivery {
namespace {

using state::AddLine;
using state::QueueLine;
using state::StateFile;

using namespace std::chrono_literals;

size_t count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class RedeliveryTest : public ::testing::Test {
 protected:
  RedeliveryTest() : url_("http://127.0.0.1:" + std::to_string(port_)) {
    upload::UploaderSettings s;
    s.UploadInitialDelay = 10ms;
    s.MaxUploadRetries = 2;
    s.ConnectTimeout = 5s;
    uploader_ = upload::NewUploader(tmp_.Join("q"), ex_, tq_, log_.logger(), s);
  }
  ~RedeliveryTest() override {
    if (redelivery_) {
      cancel_.Cancel();
      redelivery_->Stop();
    }
  }

  void start(RedeliverySettings s) {
    s.StateDir = tmp_.Join("state");
    redelivery_ = NewRedelivery(*uploader_, tq_, attempts_, log_.logger(), s, tmp_.Join("q"),
                                Route{tmp_.path(), dest_}, std::nullopt);
    redelivery_->Start(cancel_.token());
  }
  // Uploads `name` with `content` and waits for its end.
  void upload(const std::string& name, const std::string& content) {
    std::promise<void> done;
    uploader_->UploadJSON(cancel_.token(), tmp_.Write(name, content), dest_,
                          [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (cond()) return true;
    }
    return cond();
  }

  testing::TempDir tmp_;
  testing::CapturedLog log_;
  int port_ = testing::FreeLocalPort();
  std::string url_;
  upload::Destination dest_{url_ + "/api/incident/generic", "k"};
  async::Executor ex_{2};
  async::TimerQueue tq_{ex_};
  async::Counter attempts_;
  async::CancelSource cancel_;
  std::unique_ptr<upload::Uploader> uploader_;
  std::shared_ptr<Redelivery> redelivery_;
};

// While the API stays away one record is tried once a round, in turn (a
// record that got no answer goes to the back, so that one the API never
// answers holds back no other), with one WARN per round whatever the number
// waiting; once it answers, all go, oldest first.
TEST_F(RedeliveryTest, ProbesInTurnOncePerRoundThenDrainsOldestFirst) {
  RedeliverySettings s;
  s.ProbeInterval = 150ms;
  start(s);
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    upload(name, std::string("{\"caseheadword\":\"") + name + "\"}");
  }
  EXPECT_EQ(redelivery_->Waiting(), 3u);
  EXPECT_EQ(count(log_.Lines(), "msg=\"Queued for redelivery\""), 3u);
  ASSERT_TRUE(waitFor([&] { return count(log_.Lines(), "Redelivery attempt failed") >= 4; }));
  std::vector<std::string> probed;
  for (const auto& l : log_.Lines()) {
    if (l.find("Redelivery attempt failed") == std::string::npos) continue;
    auto at = l.find(" file=") + 6;
    probed.push_back(l.substr(at, l.find(' ', at) - at));
  }
  probed.resize(4);
  EXPECT_EQ(probed, (std::vector<std::string>{tmp_.Join("a.json"), tmp_.Join("b.json"),
                                              tmp_.Join("c.json"), tmp_.Join("a.json")}));
  testing::TestHttpServer api(false, 60s, port_);
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(count(log_.Lines(), "msg=\"Redelivered file\""), 3u);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("state/redelivery.log")));
}

// The list as read at start stays known once the drain has struck its
// records: a listing beside the drain (the catch-up) must not send them
// again.
TEST_F(RedeliveryTest, RemembersWhatItHeldAtStartAfterTheDrainStruckIt) {
  RedeliverySettings s;
  s.ProbeInterval = 1h;
  start(s);
  upload("a.json", "{\"caseheadword\":\"a\"}");
  ASSERT_EQ(redelivery_->Waiting(), 1u);
  EXPECT_FALSE(redelivery_->HeldAtStart(tmp_.Join("a.json")));  // not read at start
  redelivery_->Stop();
  testing::TestHttpServer api(false, 60s, port_);
  start(s);  // reads the list and probes at once
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }));
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_FALSE(redelivery_->Holds(tmp_.Join("a.json")));
  EXPECT_TRUE(redelivery_->HeldAtStart(tmp_.Join("a.json")));
  EXPECT_FALSE(redelivery_->HeldAtStart(tmp_.Join("b.json")));
  redelivery_->ForgetStartList();
  EXPECT_FALSE(redelivery_->HeldAtStart(tmp_.Join("a.json")));
}

// A send without an answer while another still in flight gets one is a
// lost connection, not a lost API: the drain goes on, and the record that
// failed is tried again as soon as the drain ends, not a round later.
TEST_F(RedeliveryTest, OneLostConnectionDoesNotStopTheDrain) {
  RedeliverySettings s;
  s.ProbeInterval = 60s;  // no probe within the test: only the drain sends
  s.DrainWindow = 2;
  start(s);
  for (const char* name : {"a.json", "b.json", "c.json", "d.json", "e.json"}) {
    upload(name, std::string("{\"caseheadword\":\"") + name + "\"}");
  }
  ASSERT_EQ(redelivery_->Waiting(), 5u);
  testing::TestHttpServer api(false, 60s, port_);
  std::atomic<int> bTries{0};
  api.SetHandler([&](const testing::RecordedRequest& r) {
    if (r.body.find("b.json") != std::string::npos && bTries++ == 0) {
      return testing::Reply::With(503);
    }
    auto reply = testing::Reply::With(201);
    // a's answer comes after b's failure, while the drain stops.
    if (r.body.find("a.json") != std::string::npos) reply.delay = 300ms;
    return reply;
  });
  upload("new.json", "{\"caseheadword\":\"new\"}");  // the API answers: the drain starts
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }, 10s))
      << redelivery_->Entries() << " entries left";
  EXPECT_EQ(bTries.load(), 2);
  // The drain went on past b's failure: b's second try is the last request.
  auto reqs = api.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("b.json"), std::string::npos) << reqs.back().body;
  auto lines = log_.Lines();
  EXPECT_EQ(count(lines, "msg=\"Redelivered file\""), 5u);
  EXPECT_EQ(count(lines, "msg=\"Redelivery attempt failed\" file=" + tmp_.Join("b.json")), 1u);
}

// The list an earlier run left is read at start; what is no longer inside
// a watched directory is dropped, the rest is sent at once.
TEST_F(RedeliveryTest, TheListLeftByAnEarlierRunIsSentAtStart) {
  auto digestOf = [](const std::string& path) {
    auto file = base::WatchedFile::Open(path);
    return *base::DataDigest(*file);
  };
  const std::string inside = tmp_.Write("in.json", "{\"caseheadword\":\"in\"}");
  {
    StateFile f(tmp_.Join("state"), "redelivery.log", log_.logger());
    Entry a;
    a.id = 1;
    a.path = "/elsewhere/out.json";
    Entry b;
    b.id = 2;
    b.path = inside;
    b.digest = digestOf(inside);
    for (const Entry* e : {&a, &b}) f.Append(AddLine(*e), e->id);
    f.Flush([](const StateFile::Sink&, const std::function<void()>&) {});
  }
  testing::TestHttpServer api(false, 60s, port_);
  start({});
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }));
  auto lines = log_.Lines();
  EXPECT_EQ(count(lines,
                  "level=INFO msg=\"Redelivery dropped\" file=/elsewhere/out.json "
                  "reason=\"outside the watched directories\""),
            1u);
  EXPECT_EQ(count(lines, "msg=\"Redelivered file\" file=" + inside + " waited="), 1u);
  EXPECT_EQ(api.Requests().size(), 1u);
}

base::Sha256Digest digestOf(const std::string& path) {
  auto file = base::WatchedFile::Open(path);
  return *base::DataDigest(*file);
}

// Writes the list an earlier run would have left: `e` waiting.
void leaveEntry(const std::string& stateDir, Entry e, base::Logger& log) {
  StateFile f(stateDir, "redelivery.log", log);
  e.queued = true;
  f.Append(AddLine(e), 1);
  f.Append(QueueLine(e.id, e.copiedAt), 1);
  f.Flush([](const StateFile::Sink&, const std::function<void()>&) {});
}

// What a redelivery ends with, by what holds the failed bytes and what the
// API says: only a send that got no answer keeps the record waiting; one
// that fails here, or whose bytes are gone, is dropped at once with the
// reason, and one written again while the daemon was not watching goes to
// the watch as a change.
TEST_F(RedeliveryTest, EachSourceAndAnswerEndsTheWaitAsItShould) {
  enum Source { Original, CopyOnly, CopyOther, NotRegular, BadJson, Rewritten };
  struct Case {
    const char* name;
    Source source;
    int answer;  // 0: the API is down
    const char* want;
    size_t waiting;
  };
  const Case cases[] = {
      {"sent", Original, 201, "msg=\"Redelivered file\" file=@ waited=", 0},
      {"refused", Original, 400, "reason=\"refused with status 400\"", 0},
      {"no answer", Original, 0, "msg=\"Redelivery attempt failed\" file=@ error=", 1},
      {"the copy", CopyOnly, 201, "msg=\"Redelivered file\" file=@ waited=", 0},
      {"gone", CopyOther, 201, "reason=\"the file and its copy are gone or hold other bytes\"", 0},
      {"not regular", NotRegular, 201, "reason=\"@: not a regular file\"", 0},
      {"not JSON here", BadJson, 201, "reason=\"invalid JSON in x.json: ", 0},
      {"written again", Rewritten, 201, "handed over @", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::CapturedLog log;
    const std::string path = dir.Join("x.json");
    const std::string failed = c.source == BadJson ? "{\"caseheadword\": " : "{\"a\":1}";
    dir.Write("x.json", failed);
    Entry e;
    e.id = 7;
    e.path = path;
    e.digest = digestOf(path);
    e.failedAt = 1700000000;
    if (c.source == CopyOnly || c.source == CopyOther) {
      e.copiedAt = 1700000100;
      const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(e.copiedAt));
      std::filesystem::create_directories(dir.Join("q"));
      dir.Write("q/" + upload::quarantineName(path, at), c.source == CopyOnly ? failed : "{}");
      std::filesystem::remove(path);
    }
    if (c.source == NotRegular) {
      std::filesystem::remove(path);
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (c.source == Rewritten) dir.Write("x.json", "{\"a\":2}");
    leaveEntry(dir.Join("state"), e, log.logger());

    std::unique_ptr<testing::TestHttpServer> api;
    if (c.answer != 0) {
      api = std::make_unique<testing::TestHttpServer>(false, 60s, port_);
      api->SetHandler(
          [&](const testing::RecordedRequest&) { return testing::Reply::With(c.answer); });
    }
    RedeliverySettings s;
    s.StateDir = dir.Join("state");
    s.ProbeInterval = 60s;  // the probe at start is the one attempt
    async::CancelSource cancel;
    auto r = NewRedelivery(*uploader_, tq_, attempts_, log.logger(), s, dir.Join("q"),
                           Route{dir.path(), dest_}, std::nullopt);
    r->OnRewritten([&](const std::string& p, auto) { log.logger().Info("handed over " + p); });
    r->Start(cancel.token());
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_TRUE(waitFor([&] { return count(log.Lines(), want) == 1; })) << want;
    EXPECT_TRUE(waitFor([&] { return r->Waiting() == c.waiting; })) << r->Waiting();
    cancel.Cancel();
    r->Stop();
    const size_t sent = api ? api->Requests().size() : 0;
    EXPECT_EQ(sent, c.answer != 0 && (c.source == Original || c.source == CopyOnly) ? 1u : 0u);
    if (c.source == CopyOnly) {
      EXPECT_EQ(api->Requests()[0].body, "{}");  // {"a":1} maps to {}
    }
  }
}

// A newer version's upload strikes what waits for its path before it can
// reach the API, on the disk; when the disk takes no byte, the older
// version's copy goes instead, so that after a power cut (the list as the
// disk holds it) the older version is never sent after the newer one.
TEST_F(RedeliveryTest, ANewerVersionStrikesTheOlderOnTheDiskOrRemovesItsCopy) {
  RedeliverySettings first;
  first.ProbeInterval = 60s;
  start(first);
  const std::string path = tmp_.Join("x.json");
  upload("x.json", "{\"caseheadword\":\"v1\"}");
  upload("other.json", "{\"caseheadword\":\"other\"}");  // keeps the file
  ASSERT_EQ(redelivery_->Waiting(), 2u);
  const std::string state = tmp_.Join("state/redelivery.log");
  std::vector<std::string> copies;
  for (const auto& f : std::filesystem::directory_iterator(tmp_.Join("q"))) {
    if (f.path().filename().string().rfind("x_", 0) == 0) copies.push_back(f.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  testing::TestHttpServer api(false, 60s, port_);
  {
    // No byte more for the state file: the strike cannot be written.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = std::filesystem::file_size(state);
    setrlimit(RLIMIT_FSIZE, &tiny);
    upload("x.json", "{\"caseheadword\":\"v2\"}");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
  }
  EXPECT_FALSE(std::filesystem::exists(copies[0]));
  cancel_.Cancel();
  redelivery_->Stop();
  redelivery_.reset();
  // The power cut: the disk still lists v1. The newer version went out and
  // the station removed the file since: nothing is left to send v1 from.
  std::filesystem::remove(path);
  StateFile f(tmp_.Join("state"), "redelivery.log", log_.logger());
  ASSERT_EQ(f.Load().size(), 2u);
  async::CancelSource again;
  RedeliverySettings s;
  s.StateDir = tmp_.Join("state");
  auto r = NewRedelivery(*uploader_, tq_, attempts_, log_.logger(), s, tmp_.Join("q"),
                         Route{tmp_.path(), dest_}, std::nullopt);
  r->Start(again.token());
  ASSERT_TRUE(waitFor([&] { return r->Entries() == 0; }));
  again.Cancel();
  r->Stop();
  std::vector<std::string> bodies;
  for (const auto& q : api.Requests()) bodies.push_back(q.body);
  // "other" may go twice: its strike after its delivery may have met the
  // full disk too, which costs a request, never the order.
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0], "{\"incidentTitle\":\"v2\"}");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "{\"incidentTitle\":\"v1\"}"), 0);

  // With room on the disk the strike itself is there before the upload.
  upload("y.json", "{\"caseheadword\":\"w1\"}");  // sent: the API is up
  EXPECT_EQ(StateFile(tmp_.Join("state"), "redelivery.log", log_.logger()).Load().size(), 0u);
}

// A drain that finds nothing to send (the one waiting record was handed on
// as written again) ends at once: a record that fails later is still
// probed and sent, not left behind a drain that never ends.
TEST_F(RedeliveryTest, ADrainWithNothingToSendLeavesLaterRecordsProbed) {
  const std::string old = tmp_.Write("old.json", "{\"a\":1}");
  Entry e;
  e.id = 1;
  e.path = old;
  e.digest = digestOf(old);
  leaveEntry(tmp_.Join("state"), e, log_.logger());
  tmp_.Write("old.json", "{\"a\":2}");  // written again while the daemon was down
  RedeliverySettings s;
  s.StateDir = tmp_.Join("state");
  s.ProbeInterval = 100ms;
  redelivery_ = NewRedelivery(*uploader_, tq_, attempts_, log_.logger(), s, tmp_.Join("q"),
                              Route{tmp_.path(), dest_}, std::nullopt);
  std::atomic<int> handed{0};
  redelivery_->OnRewritten([&](const std::string&, auto) { ++handed; });
  redelivery_->Start(cancel_.token());
  ASSERT_TRUE(waitFor([&] { return handed == 1; }));
  {
    testing::TestHttpServer api(false, 60s, port_);
    upload("ok.json", "{\"caseheadword\":\"ok\"}");  // an answer: a drain starts
  }
  upload("later.json", "{\"caseheadword\":\"later\"}");  // no answer: it waits
  testing::TestHttpServer api(false, 60s, port_);
  EXPECT_TRUE(waitFor(
      [&] {
        return count(log_.Lines(), "msg=\"Redelivered file\" file=" + tmp_.Join("later.json")) == 1;
      },
      10s));
}

// Deciding whether the original still holds the failed version reads
// nothing while its stamp is unchanged: a large waiting PDF costs its bytes
// once, not once a probe.
TEST_F(RedeliveryTest, ProbesOfAnUnchangedFileReadNothingOfIt) {
  auto rchar = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v) {
      if (key == "rchar:") return v;
    }
    return uint64_t{0};
  };
  upload::Destination pdfDest{url_ + "/api/incident/pdf", "k"};
  RedeliverySettings s;
  s.StateDir = tmp_.Join("state");
  s.ProbeInterval = 40ms;
  s.ProbeJitter = 0;
  const std::string pdfDir = tmp_.Join("pdf");
  std::filesystem::create_directories(pdfDir);
  redelivery_ = NewRedelivery(*uploader_, tq_, attempts_, log_.logger(), s, tmp_.Join("q"),
                              Route{tmp_.path(), dest_}, Route{pdfDir, pdfDest});
  redelivery_->Start(cancel_.token());
  constexpr size_t kSize = 32u << 20;
  std::string data(kSize, 'x');
  for (size_t i = 0; i < kSize; i += 4096) data[i] = static_cast<char>(i / 4096);
  const std::string pdf = pdfDir + "/big.pdf";
  tmp_.Write("pdf/big.pdf", data);
  std::this_thread::sleep_for(50ms);  // past the file system's clock tick
  std::promise<void> done;
  uploader_->UploadPDF(cancel_.token(), pdf, pdfDest, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(redelivery_->Waiting(), 1u);
  const uint64_t before = rchar();
  const size_t warned = count(log_.Lines(), "Redelivery attempt failed");
  ASSERT_TRUE(
      waitFor([&] { return count(log_.Lines(), "Redelivery attempt failed") >= warned + 5; }));
  EXPECT_LT(rchar() - before, kSize / 2) << "read per probe";
}

}  // namespace
}  // namespace tavo::redelivery

namespace tavo::redelivery {
namespace {

// Records refused for the station's key wait like records without an
// answer: tried one at a time, in turn, once a round (never hammered), a
// waiting one that meets the refusal again keeps waiting, their copies are
// the ones a redelivery waits for, and once the API takes the key they all
// follow the first one taken. One ERROR tells the whole spell.
TEST_F(RedeliveryTest, RecordsRefusedForTheKeyWaitThenAllArriveOnceItIsTaken) {
  testing::TestHttpServer api(false, 60s, port_);
  std::atomic<bool> keyTaken{false};
  api.SetHandler([&](const testing::RecordedRequest&) {
    return keyTaken ? testing::Reply::With(201) : testing::Reply::With(401, "bad key");
  });
  RedeliverySettings s;
  s.ProbeInterval = 150ms;
  start(s);
  const char* names[] = {"a.json", "b.json", "c.json", "d.json", "e.json"};
  for (const char* name : names) upload(name, std::string("{\"caseheadword\":\"") + name + "\"}");
  // One attempt each (probes may have begun meanwhile).
  EXPECT_EQ(count(log_.Lines(), "msg=\"Upload attempt failed\""), 5u);
  EXPECT_EQ(count(log_.Lines(), " attempt=2 "), 0u);
  EXPECT_EQ(redelivery_->Waiting(), 5u);
  EXPECT_EQ(count(log_.Lines(), "msg=\"Queued for redelivery\""), 5u);
  std::unordered_set<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("q"))) {
    copies.insert(e.path().filename().string());
  }
  EXPECT_EQ(redelivery_->AwaitedCopies(), copies);
  const uint64_t changes = redelivery_->QuarantineChanges();

  // About one probe a round, each of another record.
  std::this_thread::sleep_for(1s);
  const size_t probes = api.Requests().size() - 5;  // those of the last second, and a few before
  EXPECT_GE(probes, 2u);
  EXPECT_LE(probes, 10u);
  EXPECT_EQ(redelivery_->Waiting(), 5u);
  EXPECT_EQ(count(log_.Lines(), "Redelivery dropped"), 0u);
  auto reqs = api.Requests();
  EXPECT_NE(reqs[5].body, reqs[6].body);

  keyTaken = true;
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }));
  EXPECT_EQ(count(log_.Lines(), "msg=\"Redelivered file\""), 5u);
  EXPECT_EQ(count(log_.Lines(), "msg=\"API refused the station's key\""), 1u);
  EXPECT_EQ(count(log_.Lines(), "Server rejected upload"), 0u);
  // Named as awaited until they are removed.
  ASSERT_TRUE(waitFor([&] {
    return redelivery_->AwaitedCopies().empty() && std::filesystem::is_empty(tmp_.Join("q"));
  }));
  EXPECT_GT(redelivery_->QuarantineChanges(), changes);
}

// A change that may cure the refusal (a new key) need not wait for the
// next round: ProbeNow tries one at once, and the rest follow.
TEST_F(RedeliveryTest, ProbeNowTriesAWaitingRecordAtOnce) {
  testing::TestHttpServer api(false, 60s, port_);
  std::atomic<bool> keyTaken{false};
  api.SetHandler([&](const testing::RecordedRequest&) {
    return keyTaken ? testing::Reply::With(201) : testing::Reply::With(403, "bad key");
  });
  RedeliverySettings s;
  s.ProbeInterval = 60s;  // no round within the test
  start(s);
  redelivery_->ProbeNow();  // nothing waits: nothing happens
  upload("a.json", "{\"caseheadword\":\"a\"}");
  upload("b.json", "{\"caseheadword\":\"b\"}");
  ASSERT_EQ(redelivery_->Waiting(), 2u);
  keyTaken = true;
  redelivery_->ProbeNow();
  ASSERT_TRUE(waitFor([&] { return redelivery_->Entries() == 0; }, 10s));
  EXPECT_EQ(api.Requests().size(), 4u);
  EXPECT_EQ(count(log_.Lines(), "msg=\"Redelivered file\""), 2u);
}

}  // namespace
}  // namespace tavo::redelivery
