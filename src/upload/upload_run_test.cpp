/*
 * Drives the requests of an UploadRuns against a local HTTP server and checks both the outcome
 * handed to the callback and what reached the server or the log. The fixture turns each
 * asynchronous send into a blocking call, so a test reads as send, then inspect. Retries, back-off
 * and quarantine play no part here, since the tests call the request methods directly instead of
 * uploadWithRetry. The last test needs no server: it runs the emptiness check on small files
 * written to a temporary directory.
 */
#include "upload/upload_run.h"

#include <gtest/gtest.h>

#include <future>

#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/multipart_form.h"
#include "support/temp_dir.h"
#include "upload/mapping.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

class SendTest : public ::testing::Test {
 protected:
  // Starts a request through `call` and blocks the test thread until the completion has passed its
  // status through the promise. The 30 s limit turns a completion that never comes into an
  // ordinary error, so the test fails instead of hanging.
  base::Status send(const std::function<void(SendDone)>& call) {
    std::promise<base::Status> p;
    auto f = p.get_future();
    call([&p](base::Status st) { p.set_value(std::move(st)); });
    if (f.wait_for(30s) != std::future_status::ready) return base::Error("test: no completion");
    return f.get();
  }
  base::Status sendRaw(const std::string& path) {
    return send([&](SendDone d) {
      // The destination lives in the fixture, not in this lambda, because the request may still be
      // running after the lambda has returned.
      dest_ = {server_.Url() + path, kKey};
      runs_.requests().sendRequest({}, dest_, MemoryBody("{}"), "application/json", d);
    });
  }

  static constexpr const char* kKey = "s3cr3t-key";
  testing::TempDir dir_;
  TestHttpServer server_;
  async::Executor ex_{2};
  async::TimerQueue tq_{ex_};
  testing::CapturedLog log_;
  // Declared after the executor, the timers and the log because UploadRuns requires them to
  // outlive it, and members are destroyed in reverse order.
  UploadRuns runs_{"", ex_, tq_, log_.logger(), UploaderSettings{}};
  Destination dest_;
};

TEST_F(SendTest, StatusDecidesSuccessOrHTTPError) {
  server_.SetHandler([](const testing::RecordedRequest& q) {
    // The path picks the reply: "/404" gives status 404 with body "b404". 204 and 304 get no body,
    // as HTTP allows none for them.
    int status = std::stoi(q.path.substr(1));
    return Reply::With(status, status == 204 || status == 304 ? "" : "b" + q.path.substr(1));
  });
  for (int ok : {200, 201, 204, 299}) {
    base::Status st = sendRaw("/" + std::to_string(ok));
    EXPECT_TRUE(st.ok()) << ok << ": " << st.error().Message();
  }
  // 299 above and 300 here pin the upper edge of the success range. 304 also shows that an
  // HTTPError may have an empty body.
  for (int bad : {300, 304, 400, 404, 500, 503}) {
    base::Status st = sendRaw("/" + std::to_string(bad));
    ASSERT_FALSE(st.ok()) << bad;
    const HTTPError* e = st.error().As<HTTPError>();
    ASSERT_NE(e, nullptr) << bad << ": " << st.error().Message();
    EXPECT_EQ(e->StatusCode, bad);
    EXPECT_EQ(e->Body, bad == 304 ? "" : "b" + std::to_string(bad));
  }
  auto lines = log_.Lines();
  // One line for each of the four successes and none for the six errors, so index 2 belongs to
  // 204.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=INFO msg=\"File sent successfully\" url=" + server_.Url() +
                          "/200 http_status=200");
  EXPECT_EQ(lines[2], "level=INFO msg=\"File sent successfully\" url=" + server_.Url() +
                          "/204 http_status=204");
}

// Once the status has arrived, a body cut short does not change the outcome.
TEST_F(SendTest, CutOffAnswerBodyKeepsTheOutcomeOfItsStatus) {
  server_.SetHandler([](const testing::RecordedRequest& q) {
    Reply r = Reply::With(std::stoi(q.path.substr(1)), "0123456789");
    // Only "0123" of the ten bytes arrives, which is the body the 502 message below must show.
    r.cutAfter = 4;
    return r;
  });
  base::Status ok = sendRaw("/201");
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  base::Status refused = sendRaw("/502");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "HTTP Error: status code 502, body: 0123");
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"level=INFO msg=\"File sent successfully\" url=" +
                                     server_.Url() + "/201 http_status=201"});
}

TEST_F(SendTest, NoAnswerIsAPlainError) {
  // The redirect leads back to the path just requested, so following it never reaches a final
  // status. The result must then be an error without a status code, not an HTTPError.
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::Redirect(302, "/"); });
  base::Status loop = sendRaw("/");
  ASSERT_FALSE(loop.ok());
  EXPECT_FALSE(loop.error().Is<HTTPError>());
  base::Status refused = send([&](SendDone d) {
    // Port 1 on the loopback address stands for a server that does not accept the connection.
    dest_ = {"http://127.0.0.1:1/x", kKey};
    runs_.requests().sendRequest({}, dest_, MemoryBody("{}"), "application/json", d);
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Is<HTTPError>());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendTest, JsonSenderPutsTheMappedRecord) {
  std::string path = dir_.Write("incident.json", R"({"title":"Smoke in hall 3"})");
  // Built with the mapping's own function, so this test checks that the mapped body is sent
  // unchanged, not that the mapping is right.
  auto expected = buildJSONBody(path);
  ASSERT_TRUE(expected.ok()) << expected.error().Message();
  dest_ = {server_.Url() + "/api/incident/generic", kKey};
  base::Status st = send([&](SendDone d) { runs_.requests().sendJSONBody({}, path, dest_, d); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/incident/generic");
  EXPECT_EQ(reqs[0].body, *expected);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);

  std::string bad = dir_.Write("bad.json", "bad json {");
  base::Status invalid = send([&](SendDone d) { runs_.requests().sendJSONBody({}, bad, dest_, d); });
  ASSERT_FALSE(invalid.ok());
  // A match at position 0 means the message starts with this text; what follows is left open.
  EXPECT_EQ(invalid.error().Message().rfind("invalid JSON in ", 0), 0u)
      << invalid.error().Message();
  EXPECT_FALSE(invalid.error().Is<HTTPError>());
  EXPECT_EQ(server_.Requests().size(), 1u);  // nothing sent
}

TEST_F(SendTest, PdfSenderPutsTheFormItBuilt) {
  std::string content = "%PDF-1.4 body";
  std::string path = dir_.Write("ABC-123_report.pdf", content);
  dest_ = {server_.Url() + "/api/incident/pdf", kKey};
  // The same file goes out twice so that the boundaries of two forms can be compared at the end.
  for (int i = 0; i < 2; ++i) {
    base::Status st = send([&](SendDone d) { runs_.requests().sendMultipart({}, path, dest_, d); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& q : reqs) {
    EXPECT_EQ(q.path, "/api/incident/pdf");
    std::string b = testing::BoundaryOf(q.Header("Content-Type"));
    ASSERT_FALSE(b.empty()) << q.Header("Content-Type");
    // The boundary differs between sends, so the expected form is built around the one announced
    // in the header. For this file name the form must carry "ABC 123" next to the full name.
    EXPECT_EQ(q.body, testing::ExpectedForm(b, "ABC 123", "ABC-123_report.pdf", content));
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
    boundaries.push_back(b);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(IsEmptyFile, JsonContentRules) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool empty;
  };
  for (const Case& c : {
           // Space is trimmed only around the content, and the rest must match exactly: "{ }" and
           // "NULL" count as content. Unicode spaces such as U+00A0 and U+3000 are trimmed too,
           // while a stray 0xFF byte is not. Without a ".json" extension only size 0 is empty, so
           // a PDF holding one space is not, nor is a file named just "json".
           Case{"a.json", "", true},
           Case{"a.json", " \t\r\n\v\f", true},
           Case{"a.json", "{}", true},
           Case{"a.json", "\n[]\n", true},
           Case{"a.json", "\"\"", true},
           Case{"a.json", "  null  ", true},
           Case{"a.json", "\u00a0\u0085{}\u2003\u3000", true},
           Case{"a.JSON", "null", true},
           Case{"a.json", "{ }", false},
           Case{"a.json", "[ ]", false},
           Case{"a.json", "NULL", false},
           Case{"a.json", "0", false},
           Case{"a.json", "\xef\xbb\xbf{}", false},  // a byte-order mark is not space
           Case{"a.json", "{}\xff", false},
           Case{"a.pdf", "{}", false},
           Case{"a.pdf", "", true},
           Case{"a.pdf", " ", false},
           Case{"json", "{}", false},
       }) {
    std::string path = dir.Write(c.name, c.content);
    auto r = isEmptyFile(path);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.empty) << c.name << " [" << c.content << "]";
  }
  auto missing = isEmptyFile(dir.Join("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("none.json") + ": no such file or directory");
}

}  // namespace
}  // namespace tavo::upload
