// The redelivery list against a real uploader and a local API that is down
// and comes back, with the probe shortened.
#include "redelivery/redelivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "async/counter.h"
#include "base/sha256.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tavo::redelivery {
namespace {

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

}  // namespace
}  // namespace tavo::redelivery
