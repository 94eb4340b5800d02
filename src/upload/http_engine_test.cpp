#include "upload/http_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "async/executor.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "upload/read_ahead.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;

HttpRequest put(const std::string& url, std::string body = "{\"a\":1}") {
  return HttpRequest{"PUT",
                     url,
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer k3y"}},
                     MemoryBody(std::move(body))};
}

base::Result<HttpResponse> doSync(HttpEngine& engine, HttpRequest req,
                                  const async::CancelToken& ctx = {}) {
  std::promise<base::Result<HttpResponse>> p;
  auto f = p.get_future();
  engine.Do(std::move(req), ctx, [&p](base::Result<HttpResponse> r) { p.set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return base::Error("test: no completion");
  return f.get();
}

HttpEngineSettings withStallLimit(std::chrono::milliseconds limit) {
  HttpEngineSettings s;
  s.stallTimeout = limit;
  return s;
}

class HttpEngineTest : public ::testing::Test {
 protected:
  TestHttpServer server_;
  HttpEngine engine_;
};

TEST_F(HttpEngineTest, PutSendsBodyWithLengthAndOnlyOurHeaders) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::With(201, "created"); });
  // Large enough that a client would ask for "100 Continue" by default.
  std::string body(3 << 20, 'x');
  auto r = doSync(engine_, put(server_.Url() + "/api/incident/generic?x=1", body));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.path, "/api/incident/generic?x=1");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Authorization"), "Bearer k3y");
  for (const auto& [name, value] : q.headers) {
    EXPECT_TRUE(name == "Host" || name == "Content-Length" || name == "Content-Type" ||
                name == "Authorization" || name == "User-Agent" || name == "Accept")
        << "unexpected header " << name << ": " << value;
  }
}

TEST_F(HttpEngineTest, SuccessBodyIsDroppedAndARefusalsBodyIsCapped) {
  // Success bodies within the engine's limit on them (64 KiB), refusals far
  // beyond it.
  server_.SetHandler([](const RecordedRequest& q) {
    const int status = std::stoi(q.path.substr(1));
    return Reply::With(status, std::string(status == 200 ? 60 << 10 : 1 << 20, 'b'));
  });
  HttpRequest req = put(server_.Url() + "/200");
  req.keepSuccessBody = false;
  for (int i = 0; i < 2; ++i) {
    auto r = doSync(engine_, req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  // The connection stayed usable: the dropped body was read to its end.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  // Of a refusal only the first 64 KiB are kept; the transfer ends there.
  req.url = server_.Url() + "/500";
  auto r = doSync(engine_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, std::string(kMaxAnswerBody, 'b'));
}

// An answer ends: after the status and headers, a 2xx body is read up to
// 64 KiB and any body for the answer time at most; the request then ends
// with the status (a success for 2xx) and the connection, whose body was
// not finished, is closed.
TEST(HttpEngine, AnswersWithoutEndEndWithinTheLimits) {
  struct Case {
    const char* what;
    Reply reply;
    bool keep;
    std::size_t kept;  // bytes of the body kept
    std::chrono::milliseconds minTook, maxTook;
  };
  auto trickle = [](int status, std::size_t bytes, std::chrono::milliseconds every) {
    Reply r = Reply::With(status, "8 bytes.");
    r.trickleBytes = bytes;
    r.trickleEvery = every;
    return r;
  };
  Case cases[] = {
      {"2xx, 8 bytes every 100 ms", trickle(200, 8, 100ms), false, 0, 1s, 15s},
      {"2xx kept, 8 bytes every 100 ms", trickle(201, 8, 100ms), true, 8, 1s, 15s},
      {"2xx, 16 KiB every 20 ms", trickle(200, 16 << 10, 20ms), true, 64 << 10, 0ms, 900ms},
      {"2xx, 1 MiB announced at once", Reply::With(200, std::string(1 << 20, 'b')), false, 0, 0ms,
       900ms},
      {"503, 8 bytes every 100 ms", trickle(503, 8, 100ms), false, 8, 1s, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server(false, 60s);
    server.SetHandler([&c](const RecordedRequest& q) {
      return q.path == "/next" ? Reply::With(200, "ok") : c.reply;
    });
    HttpEngineSettings settings;
    settings.answerBodyTime = 1s;
    HttpEngine engine(settings);
    HttpRequest req = put(server.Url() + "/endless");
    req.keepSuccessBody = c.keep;
    const auto start = std::chrono::steady_clock::now();
    auto r = doSync(engine, req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, c.reply.status);
    EXPECT_GE(r->body.size(), c.kept);
    EXPECT_LE(r->body.size(), std::max<std::size_t>(c.kept, kMaxAnswerBody));
    if (c.kept == 64 << 10) {
      EXPECT_EQ(r->body.size(), c.kept);
    }
    EXPECT_GE(took, c.minTook);
    EXPECT_LT(took, c.maxTook);
    // The unfinished answer's connection is not used again: the next
    // request comes on another one.
    ASSERT_TRUE(doSync(engine, put(server.Url() + "/next")).ok());
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].remotePort, reqs[1].remotePort);
    if (c.reply.trickleBytes > 0) {
      // And the server sees it closed.
      for (int i = 0; i < 100 && server.TricklesClosed() == 0; ++i)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(server.TricklesClosed(), 1u);
    }
    server.Stop();
  }
}

TEST_F(HttpEngineTest, ReusesTheConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doSync(engine_, put(server_.Url() + "/x")).ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
}

TEST_F(HttpEngineTest, RedirectsFollowTheMethodRules) {
  server_.SetHandler([](const RecordedRequest& q) {
    if (q.path == "/307") return Reply::Redirect(307, "/after307");
    if (q.path == "/308") return Reply::Redirect(308, "sub/after308");
    if (q.path == "/302") {
      Reply r = Reply::Redirect(302, "/after302?q=1");
      r.body = "moved";
      return r;
    }
    if (q.path == "/303") return Reply::Redirect(303, "/after303");
    if (q.path == "/nolocation") return Reply::With(302, "here");
    return Reply::With(200, "final " + q.method);
  });
  struct Case {
    std::string path, finalPath, finalMethod;
    bool keepsBody;
  };
  for (const Case& c :
       {Case{"/307", "/after307", "PUT", true}, Case{"/308", "/sub/after308", "PUT", true},
        Case{"/302", "/after302?q=1", "GET", false}, Case{"/303", "/after303", "GET", false}}) {
    size_t before = server_.Requests().size();
    auto r = doSync(engine_, put(server_.Url() + c.path, "BODY"));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final " + c.finalMethod);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 2) << c.path;
    const RecordedRequest& q = reqs.back();
    EXPECT_EQ(q.path, c.finalPath);
    EXPECT_EQ(q.method, c.finalMethod);
    EXPECT_EQ(q.body, c.keepsBody ? "BODY" : "") << c.path;
    EXPECT_EQ(q.Header("Authorization"), "Bearer k3y") << c.path;  // same host
    if (!c.keepsBody) {
      EXPECT_TRUE(q.Header("Content-Length").empty() || q.Header("Content-Length") == "0");
    }
  }
  // A redirect status without Location is the final answer.
  auto r = doSync(engine_, put(server_.Url() + "/nolocation"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "here");
}

TEST_F(HttpEngineTest, AuthorizationOnlyWhileEveryHopStaysOnTheFirstHostOrBelow) {
  std::string port = std::to_string(server_.Port());
  server_.SetHandler([port](const RecordedRequest& q) {
    if (q.path == "/1") return Reply::Redirect(307, "http://a.localhost:" + port + "/2");
    if (q.path == "/2") return Reply::Redirect(307, "http://127.0.0.1:" + port + "/3");
    if (q.path == "/3") return Reply::Redirect(307, "http://localhost:" + port + "/4");
    return Reply::With(200, "ok");
  });
  auto r = doSync(engine_, put("http://localhost:" + port + "/1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k3y");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k3y");  // subdomain
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));          // foreign host
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));          // stays dropped
  EXPECT_EQ(reqs[3].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].body, "{\"a\":1}");
}

TEST_F(HttpEngineTest, TenthRedirectInARowIsAnErrorNotAnAnswer) {
  // /r<n> redirects to /r<n+1> until n reaches `stopAt`.
  auto chain = [](int stopAt) {
    return [stopAt](const RecordedRequest& q) {
      int n = std::stoi(q.path.substr(2));
      if (n >= stopAt) return Reply::With(200, "done");
      return Reply::Redirect(302, "/r" + std::to_string(n + 1));
    };
  };
  server_.SetHandler(chain(9));  // 9 redirects, the tenth request answers
  auto ok = doSync(engine_, put(server_.Url() + "/r0"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(server_.Requests().size(), 10u);

  server_.SetHandler(chain(1000));
  auto bad = doSync(engine_, put(server_.Url() + "/r0"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().size(), 20u);
}

TEST_F(HttpEngineTest, RequestsThatCannotBeMadeFailWithoutSending) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::Redirect(301, "http://[zz/"); });
  auto badLocation = doSync(engine_, put(server_.Url() + "/x"));
  ASSERT_FALSE(badLocation.ok());
  EXPECT_NE(badLocation.error().Message().find("failed to parse Location header"),
            std::string::npos)
      << badLocation.error().Message();
  EXPECT_TRUE(badLocation.error().Is<RequestNotMadeDetail>());
  server_.SetHandler([](const RecordedRequest&) { return Reply::Redirect(302, "ftp://h/x"); });
  auto badScheme = doSync(engine_, put(server_.Url() + "/x"));
  ASSERT_FALSE(badScheme.ok());
  EXPECT_TRUE(badScheme.error().Is<RequestNotMadeDetail>()) << badScheme.error().Message();

  size_t sent = server_.Requests().size();
  for (const std::string& url :
       {std::string("not a url"), std::string("ftp://127.0.0.1/x"), std::string(""),
        std::string("http://a%2Fb/x"), std::string("http://>/x"), std::string("http://[1:2]/x"),
        std::string("http://a:b:80/x")}) {
    auto r = doSync(engine_, put(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(r.error().Is<RequestNotMadeDetail>()) << url << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Is<BodyFailedDetail>()) << url;  // a failure here
  }
  HttpRequest injected = put(server_.Url() + "/x");
  injected.headers[1].second = "Bearer a\r\nX-Evil: 1";
  auto r = doSync(engine_, injected);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid header field value for \"Authorization\"");
  EXPECT_TRUE(r.error().Is<RequestNotMadeDetail>());
  EXPECT_EQ(server_.Requests().size(), sent);
  // Cancelled before it went out: that is the token's, not a fault here.
  async::CancelSource cancel;
  cancel.Cancel();
  auto cancelled = doSync(engine_, put(server_.Url() + "/x"), cancel.token());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_FALSE(cancelled.error().Is<BodyFailedDetail>());
}

TEST_F(HttpEngineTest, CutOffBodyStillGivesTheStatusAndWhatArrived) {
  server_.SetHandler([](const RecordedRequest&) {
    Reply r = Reply::With(500, "0123456789abcdef");
    r.cutAfter = 6;
    return r;
  });
  auto closed = doSync(engine_, put(server_.Url() + "/x"));
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  EXPECT_EQ(closed->status, 500);
  EXPECT_EQ(closed->body, "012345");

  HttpEngine shortLimit(withStallLimit(1s));
  server_.SetHandler([](const RecordedRequest&) {
    Reply r = Reply::With(503, "partial-and-more");
    r.cutAfter = 7;
    r.stallAfterCut = true;
    return r;
  });
  auto stalled = doSync(shortLimit, put(server_.Url() + "/x"));
  ASSERT_TRUE(stalled.ok()) << stalled.error().Message();
  EXPECT_EQ(stalled->status, 503);
  EXPECT_EQ(stalled->body, "partial");
}

// Only a stall ends a request: no byte moving either way for the limit.
// A slow exchange that keeps moving (a body read slowly, a chain of slow
// redirects) takes as long as it takes.
TEST_F(HttpEngineTest, OnlyAStallEndsARequest) {
  struct Case {
    const char* what;
    std::size_t readRate;  // bytes/s the server takes the body at; 0: at once
    Reply reply;
    std::size_t bodySize;
    bool ok;
    std::chrono::milliseconds minTook;
  };
  Reply hang;
  hang.hang = true;
  Reply slowHop = Reply::Redirect(307, "");
  slowHop.delay = 300ms;
  Case cases[] = {
      {"server never answers", 0, hang, 10, false, 1s},
      {"body read at 1 MiB/s for 3 s", 1 << 20, Reply::With(201), 3 << 20, true, 2s},
      {"five redirects of 300 ms each", 0, slowHop, 10, true, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server;
    server.SetReadRate(c.readRate);
    server.SetHandler([&c](const RecordedRequest& q) {
      if (c.reply.status != 307) return c.reply;
      // Redirects along /1, /2, ... up to /5, which answers 201.
      int hop = std::stoi(q.path.substr(1));
      if (hop >= 5) return Reply::With(201);
      Reply r = c.reply;
      r.location = "/" + std::to_string(hop + 1);
      return r;
    });
    HttpEngine engine(withStallLimit(1s));
    auto start = std::chrono::steady_clock::now();
    auto r = doSync(engine, put(server.Url() + "/0", std::string(c.bodySize, 'b')));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
    if (!c.ok && !r.ok()) {
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("too slow"));
    }
    if (c.ok && r.ok()) {
      EXPECT_EQ(r->status, 201);
    }
    EXPECT_GE(took, c.minTook);
    // The library sees a stall only once a few seconds of its rate window
    // are quiet: generous, but far below the minutes of a missing limit.
    EXPECT_LT(took, 20s);
    server.Stop();
  }
}

TEST_F(HttpEngineTest, CancellationAbortsInFlightAtOnce) {
  server_.SetHandler([](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  async::CancelSource src;
  std::promise<base::Result<HttpResponse>> p;
  auto f = p.get_future();
  engine_.Do(put(server_.Url() + "/x"), src.token(),
             [&p](base::Result<HttpResponse> r) { p.set_value(std::move(r)); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(engine_.InFlight(), 1u);
  auto start = std::chrono::steady_clock::now();
  src.Cancel();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(engine_.InFlight(), 0u);

  // Already cancelled: nothing is sent.
  auto again = doSync(engine_, put(server_.Url() + "/y"), src.token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "context canceled");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(HttpEngine, UntrustedCertificateIsRefused) {
  TestHttpServer tls(true);
  HttpEngine engine;
  auto r = doSync(engine, put(tls.Url() + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(HttpEngine, TrustedCertificateIsAcceptedForItsNamesOnly) {
  TestHttpServer tls(true);
  testing::TempDir dir;
  HttpEngineSettings settings;
  settings.caFile = dir.Write("root.pem", tls.CertificatePem());
  HttpEngine engine(settings);
  auto r = doSync(engine, put(tls.Url() + "/api/incident/generic", "{}"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto reqs = tls.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k3y");
  // The certificate names localhost and 127.0.0.1, not this name.
  auto other = doSync(engine, put("https://a.localhost:" + std::to_string(tls.Port()) + "/x"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(tls.Requests().size(), 1u);
}

// The roots are read once for every connection: a bundle spoiled in place
// (same size and time, so it looks unchanged) does not matter to the next
// new connection. A bundle that changed is read again at the next new
// connection, and only what it holds is trusted from then on.
TEST(HttpEngine, TrustedRootsAreReadOnceAndAgainWhenTheBundleChanges) {
  TestHttpServer a(true), b(true);
  testing::TempDir dir;
  HttpEngineSettings settings;
  settings.caFile = dir.Write("root.pem", a.CertificatePem());
  HttpEngine engine(settings);
  auto first = doSync(engine, put(a.Url() + "/1"));
  ASSERT_TRUE(first.ok()) << first.error().Message();

  struct stat st {};
  ASSERT_EQ(stat(settings.caFile.c_str(), &st), 0);
  dir.Write("root.pem", std::string(static_cast<size_t>(st.st_size), 'x'));
  timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, settings.caFile.c_str(), times, 0), 0);
  // Another host name: a new connection and a new handshake.
  auto second = doSync(engine, put("https://localhost:" + std::to_string(a.Port()) + "/2"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto untrusted = doSync(engine, put(b.Url() + "/3"));
  EXPECT_FALSE(untrusted.ok());

  dir.Write("root.pem", b.CertificatePem());
  auto changed = doSync(engine, put(b.Url() + "/4"));
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(a.Requests().size(), 2u);
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_EQ(b.Requests()[0].path, "/4");
}

// A bundle that cannot be read fails https requests as it always did, and
// trusts nothing; plain http does not need it.
TEST(HttpEngine, UnreadableBundleFailsHttpsOnly) {
  TestHttpServer tls(true), plain;
  testing::TempDir dir;
  for (const char* content : {"", "not a certificate\n"}) {
    SCOPED_TRACE(content);
    HttpEngineSettings settings;
    settings.caFile = *content == '\0' ? dir.Join("missing.pem") : dir.Write("bad.pem", content);
    HttpEngine engine(settings);
    auto r = doSync(engine, put(tls.Url() + "/x"));
    EXPECT_FALSE(r.ok());
    auto clear = doSync(engine, put(plain.Url() + "/y"));
    ASSERT_TRUE(clear.ok()) << clear.error().Message();
    EXPECT_EQ(clear->status, 200);
  }
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(HttpEngine, KeyIsNeverSentInClearTextAfterAnHttpsHop) {
  TestHttpServer tls(true), plain;
  testing::TempDir dir;
  HttpEngineSettings settings;
  settings.caFile = dir.Write("root.pem", tls.CertificatePem());
  HttpEngine engine(settings);
  // Same host, only the scheme drops to http; then back to https.
  std::string tlsUrl = tls.Url();
  tls.SetHandler([&](const RecordedRequest& q) {
    return q.path == "/1" ? Reply::Redirect(307, plain.Url() + "/2") : Reply::With(201);
  });
  plain.SetHandler(
      [tlsUrl](const RecordedRequest&) { return Reply::Redirect(307, tlsUrl + "/3"); });
  auto r = doSync(engine, put(tlsUrl + "/1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  auto secure = tls.Requests(), clear = plain.Requests();
  ASSERT_EQ(secure.size(), 2u);
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(secure[0].Header("Authorization"), "Bearer k3y");
  EXPECT_FALSE(clear[0].HasHeader("Authorization"));
  EXPECT_EQ(clear[0].body, "{\"a\":1}");               // the same PUT, minus the key
  EXPECT_FALSE(secure[1].HasHeader("Authorization"));  // stays dropped
}

// A body that fails after its first bytes, as a file that shrank would.
class FailingBody final : public RequestBody {
 public:
  uint64_t Size() const override { return 1 << 20; }
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    if (offset > 0) return base::Error("read /x.pdf: input/output error");
    std::fill_n(buf, len, 'p');
    return len;
  }
};

TEST_F(HttpEngineTest, BodyReadErrorFailsTheRequestWithItsOwnText) {
  HttpRequest req = put(server_.Url() + "/x");
  req.body = std::make_shared<FailingBody>();
  auto r = doSync(engine_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read /x.pdf: input/output error");
  // The engine stays usable.
  auto next = doSync(engine_, put(server_.Url() + "/y"));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->status, 200);
}

// A body whose bytes after its first piece come only once the test lets
// them: as a record that takes long to encode.
class GatedBody final : public RequestBody {
 public:
  explicit GatedBody(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  uint64_t Size() const override { return 256 * 1024; }
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    if (offset >= kReadAheadPiece) gate_.wait();
    const std::size_t n = std::min<uint64_t>(len, Size() - offset);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset + i) / 1000 % 26);
    return n;
  }

 private:
  std::shared_future<void> gate_;
};

// A body that takes long to make holds up only its own request: it is made
// on the executor, and its request waits for it while others go on.
TEST_F(HttpEngineTest, SlowBodyMadeAheadDoesNotHoldUpAnotherRequest) {
  async::Executor ex(2);
  std::promise<void> open;
  auto gated = std::make_shared<GatedBody>(open.get_future().share());
  std::string want(gated->Size(), '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + i / 1000 % 26);

  HttpRequest slow = put(server_.Url() + "/slow");
  slow.body = ReadAhead(gated, ex);
  std::promise<base::Result<HttpResponse>> slowDone;
  engine_.Do(std::move(slow), {},
             [&](base::Result<HttpResponse> r) { slowDone.set_value(std::move(r)); });
  // The slow request is under way and waits for its second piece.
  std::this_thread::sleep_for(300ms);
  std::promise<base::Result<HttpResponse>> quickDone;
  engine_.Do(put(server_.Url() + "/quick"), {},
             [&](base::Result<HttpResponse> r) { quickDone.set_value(std::move(r)); });
  const bool quickInTime = quickDone.get_future().wait_for(10s) == std::future_status::ready;
  auto slowFuture = slowDone.get_future();
  const bool slowStillWaiting = slowFuture.wait_for(0s) != std::future_status::ready;
  open.set_value();
  EXPECT_TRUE(quickInTime) << "the quick request waited for the slow body";
  EXPECT_TRUE(slowStillWaiting);
  ASSERT_EQ(slowFuture.wait_for(30s), std::future_status::ready);
  auto r = slowFuture.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/quick");
  EXPECT_EQ(reqs[1].path, "/slow");
  EXPECT_TRUE(reqs[1].body == want) << "the slow body arrived changed";
}

// Sets (or, with null, removes) an environment variable for one scope. Only
// while no engine runs: the client reads its proxy settings from there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy taken from the environment grants the tunnel and then drops it:
// its "200 Connection established" is not the server's answer.
TEST(HttpEngine, ProxyTunnelAnswerIsNoAnswerFromTheServer) {
  testing::SilentServer proxy(testing::SilentServer::Mode::TunnelThenClose);
  const std::string proxyUrl = proxy.Url();
  ScopedEnv https("https_proxy", proxyUrl.c_str());
  ScopedEnv noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  base::Result<HttpResponse> r = base::Error("not run");
  {
    HttpEngine engine;
    r = doSync(engine, put("https://127.0.0.1:1/api/incident/pdf"));
  }
  EXPECT_FALSE(r.ok()) << "status " << r->status;
  EXPECT_EQ(proxy.Accepted(), 1u);
}

TEST(HttpEngine, ConnectionFailuresAreErrors) {
  testing::SilentServer closer(testing::SilentServer::Mode::Close);
  HttpEngine engine;
  auto r = doSync(engine, put(closer.Url() + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Message().empty());
  EXPECT_FALSE(r.error().Is<BodyFailedDetail>()) << r.error().Message();
  auto refused = doSync(engine, put("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Is<BodyFailedDetail>()) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("onnect"), std::string::npos)
      << refused.error().Message();
}

// The tests' own server ends even when stopped before it was ever used.
TEST(TestHttpServerTest, StoppedRightAfterStartEnds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) TestHttpServer unused(i % 2 == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(HTTPErrorValue, MessageAndDetailSurviveWrapping) {
  base::Error e = NewHTTPError(500, "oops");
  EXPECT_EQ(e.Message(), "HTTP Error: status code 500, body: oops");
  EXPECT_EQ(NewHTTPError(404, "").Message(), "HTTP Error: status code 404, body: ");
  base::Error wrapped = base::Error::Wrap(e, "upload");
  const HTTPError* d = wrapped.As<HTTPError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StatusCode, 500);
  EXPECT_EQ(d->Body, "oops");
  EXPECT_FALSE(base::Error("timeout").Is<HTTPError>());
}

}  // namespace
}  // namespace tavo::upload
