/*
 * Checks the id taken from a name, the HTTPError value, the exact bytes of the form, and the
 * Uploader's requests against a local HTTP server. Since the boundary is random, the form tests
 * read it from the content type with boundaryOf and give it to expectedForm, then compare that
 * with what drain or the server received. The request tests share SenderTest, whose `send` turns
 * the callback of a send into a returned status.
 */
#include "upload/sender.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "upload/mapping.h"
#include "upload/upload_test_util.h"
#include "upload/uploader.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

TEST(ParsePdfFilename, TakesTheIdFromTheName) {
  struct Case {
    const char* path;
    const char* id;
  };
  // The cases fix which mark counts: the last "_" and the last dot. "_scan.pdf" has its underscore
  // at position 0, which leaves an empty id, and the dot in "/a.b/c-d" belongs to a directory, so
  // it cuts nothing.
  for (const Case& c :
       {Case{"/srv/pdf/ABC-123_report.pdf", "ABC 123"},
        Case{"/srv/pdf/A-1_B-2_final.pdf", "A 1_B 2"}, Case{"/srv/pdf/X-9.pdf", "X 9"},
        Case{"/srv/pdf/archive.tar.pdf", "archive.tar"}, Case{"/srv/pdf/_scan.pdf", ""},
        Case{"/srv/pdf/.pdf", ""}, Case{"noext", "noext"}, Case{"/a.b/c-d", "c d"}}) {
    EXPECT_EQ(parsePdfFilename(c.path), c.id) << c.path;
  }
}

TEST(HTTPErrorValue, MessageAndDetailSurviveWrapping) {
  base::Error e = NewHTTPError(500, "oops");
  EXPECT_EQ(e.Message(), "HTTP Error: status code 500, body: oops");
  // An empty body leaves the message ending in "body: ", with the space.
  EXPECT_EQ(NewHTTPError(404, "").Message(), "HTTP Error: status code 404, body: ");
  // Callers look for the detail to recognise a refusal, so it must still be found after context
  // has been added to the error.
  base::Error wrapped = base::Error::Wrap(e, "upload");
  const HTTPError* d = wrapped.As<HTTPError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StatusCode, 500);
  EXPECT_EQ(d->Body, "oops");
  EXPECT_FALSE(base::Error("timeout").Is<HTTPError>());
}

// The body's exact bytes for a given boundary.
std::string expectedForm(const std::string& b, const std::string& id, const std::string& name,
                         const std::string& content) {
  return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"incidentId\"\r\n\r\n" + id +
         "\r\n--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b +
         "--\r\n";
}

// Gives an empty string unless the whole content type matches, with exactly 60 lowercase hex
// digits.
std::string boundaryOf(const std::string& contentType) {
  static const std::regex re("multipart/form-data; boundary=([0-9a-f]{60})");
  std::smatch match;
  if (!std::regex_match(contentType, match, re)) return "";
  return match[1];
}

// Every byte of a body, read in small odd-sized pieces as the engine would.
std::string drain(RequestBody& body) {
  std::string out;
  // Seven bytes are far less than the head, so the reads cross from head to file to tail with
  // short pieces at the seams.
  char buf[7];
  for (;;) {
    auto n = body.Read(out.size(), buf, sizeof buf);
    // An error comes back as text, so a test can compare either outcome with one string.
    if (!n.ok()) return "error: " + n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // Size() makes the Content-Length, so it must equal the number of bytes the body really gives.
  EXPECT_EQ(out.size(), body.Size());
  return out;
}

TEST(BuildMultipartBody, ExactBytesFreshBoundaryAndEscapedName) {
  testing::TempDir dir;
  // The length is given because the content holds a NUL, at which a string made from the bare
  // literal would stop.
  std::string content("%PDF-1.7\r\n\0binary\xff", 19);
  std::string path = dir.Write("ABC-123_report.pdf", content);
  auto a = buildMultipartBody(path);
  auto b = buildMultipartBody(path);
  ASSERT_TRUE(a.ok() && b.ok());
  std::string ba = boundaryOf(a->contentType), bb = boundaryOf(b->contentType);
  ASSERT_FALSE(ba.empty()) << a->contentType;
  // Two forms of the same file must not share a boundary.
  EXPECT_NE(ba, bb);
  EXPECT_EQ(drain(*a->body), expectedForm(ba, "ABC 123", "ABC-123_report.pdf", content));
  // 351 is the fixed framing with a boundary of 60 digits, 283 bytes before the content and 68
  // after it; 7 is the length of "ABC 123" and 18 that of "ABC-123_report.pdf".
  EXPECT_EQ(a->body->Size(), content.size() + 351 + 7 + 18);

  // The name holds a quote, a backslash followed by the letter n, a CR and an LF. In the form the
  // file name has them escaped, while the id, being a part's value and not a quoted header text,
  // keeps them as they are.
  std::string odd = "we\"ird\\na\rme\nx-1_y.pdf";
  std::string oddPath = dir.Write(odd, "pdf");
  auto c = buildMultipartBody(oddPath);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(drain(*c->body), expectedForm(boundaryOf(c->contentType), "we\"ird\\na\rme\nx 1",
                                  "we\\\"ird\\\\na%0Dme%0Ax-1_y.pdf", "pdf"));

  auto missing = buildMultipartBody(dir.Join("gone.pdf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("gone.pdf") + ": no such file or directory");
}

TEST(BuildMultipartBody, AFileThatChangesSizeWhileSentFailsTheBody) {
  testing::TempDir dir;
  // The form is made while the file has 200 bytes. Grown to 300, it still gives only 200, and the
  // size check before the tail fails. Shrunk to 100, it gives no bytes at file offset 100, well
  // before the announced end.
  struct Case {
    const char* name;
    std::string now;  // the content once the body has been made
  } cases[] = {{"grew", std::string(300, 'x')}, {"shrank", std::string(100, 'x')}};
  for (const auto& c : cases) {
    std::string path = dir.Write("a.pdf", std::string(200, 'x'));
    auto form = buildMultipartBody(path);
    ASSERT_TRUE(form.ok());
    dir.Write("a.pdf", c.now);
    EXPECT_EQ(drain(*form->body), "error: " + path + ": file changed size while being sent")
        << c.name;
  }
  // The same size with other bytes is read as it is now.
  std::string path = dir.Write("b.pdf", "aaaa");
  auto form = buildMultipartBody(path);
  ASSERT_TRUE(form.ok());
  dir.Write("b.pdf", "bbbb");
  // The empty line before and the delimiter after the content make sure that "bbbb" is all the
  // file part holds.
  EXPECT_NE(drain(*form->body).find("\r\n\r\nbbbb\r\n--"), std::string::npos);
}

class SenderTest : public ::testing::Test {
 protected:
  // Waits for `done` whichever thread runs it: the promise also keeps a result set before the wait
  // begins, as when a file cannot be opened. The limit of 30 seconds turns a lost completion into
  // a failed status instead of a hung test.
  base::Status send(const std::function<void(SendDone)>& call) {
    std::promise<base::Status> p;
    auto f = p.get_future();
    call([&p](base::Status st) { p.set_value(std::move(st)); });
    if (f.wait_for(30s) != std::future_status::ready) return base::Error("test: no completion");
    return f.get();
  }
  // Sends a fixed body straight through sendRequest, so only the server's answer decides the
  // outcome.
  base::Status sendRaw(const std::string& path) {
    return send([&](SendDone d) {
      uploader_->sendRequest({}, server_.Url() + path, MemoryBody("{}"), "application/json", kKey, d);
    });
  }

  static constexpr const char* kKey = "s3cr3t-key";
  testing::TempDir dir_;
  TestHttpServer server_;
  async::Executor ex_{2};
  async::TimerQueue tq_{ex_};
  testutil::CapturedLog log_;
  // Declared last and so destroyed first, while the executor, the timers and the log it was given
  // still exist.
  std::unique_ptr<Uploader> uploader_ = NewUploader("", ex_, tq_, log_.logger());
};

TEST_F(SenderTest, StatusDecidesSuccessOrHTTPError) {
  server_.SetHandler([](const testing::RecordedRequest& q) {
    // The path names the status to answer with: "/404" gets status 404 and the body "b404". In
    // HTTP a 204 or 304 carries no body, so those two stay empty.
    int status = std::stoi(q.path.substr(1));
    return Reply::With(status, status == 204 || status == 304 ? "" : "b" + q.path.substr(1));
  });
  // 200 and 299 are the ends of the success range, and 300 in the next loop is the first status
  // past it.
  for (int ok : {200, 201, 204, 299}) {
    base::Status st = sendRaw("/" + std::to_string(ok));
    EXPECT_TRUE(st.ok()) << ok << ": " << st.error().Message();
  }
  for (int bad : {300, 304, 400, 404, 500, 503}) {
    base::Status st = sendRaw("/" + std::to_string(bad));
    ASSERT_FALSE(st.ok()) << bad;
    const HTTPError* e = st.error().As<HTTPError>();
    ASSERT_NE(e, nullptr) << bad << ": " << st.error().Message();
    EXPECT_EQ(e->StatusCode, bad);
    EXPECT_EQ(e->Body, bad == 304 ? "" : "b" + std::to_string(bad));
  }
  auto lines = log_.Lines();
  // One line for each of the four successes; sendRequest logs nothing for a refusal, which it only
  // reports through `done`.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=INFO msg=\"File sent successfully\" url=" + server_.Url() +
                          "/200 http_status=200");
  EXPECT_EQ(lines[2], "level=INFO msg=\"File sent successfully\" url=" + server_.Url() +
                          "/204 http_status=204");
}

// Once the status has arrived, a body cut short does not change the outcome.
TEST_F(SenderTest, CutOffAnswerBodyKeepsTheOutcomeOfItsStatus) {
  server_.SetHandler([](const testing::RecordedRequest& q) {
    Reply r = Reply::With(std::stoi(q.path.substr(1)), "0123456789");
    // Four of the ten bytes arrive, so the refusal below carries "0123".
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

TEST_F(SenderTest, NoAnswerIsAPlainError) {
  // Each request is redirected to "/" again, so no final answer ever comes and the engine has to
  // give up with its own error.
  server_.SetHandler([](const testing::RecordedRequest&) { return Reply::Redirect(302, "/"); });
  base::Status loop = sendRaw("/");
  ASSERT_FALSE(loop.ok());
  EXPECT_FALSE(loop.error().Is<HTTPError>());
  base::Status refused = send([&](SendDone d) {
    // Relies on nothing listening on port 1 of the local host, so that the connection fails.
    uploader_->sendRequest({}, "http://127.0.0.1:1/x", MemoryBody("{}"), "application/json", kKey, d);
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Is<HTTPError>());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SenderTest, JsonSenderPutsTheMappedRecord) {
  std::string path = dir_.Write("incident.json", R"({"title":"Smoke in hall 3"})");
  // The expected bytes come from buildJSONBody on the same file: this test checks that the mapped
  // record arrives unchanged, not what the mapping does.
  auto expected = buildJSONBody(path);
  ASSERT_TRUE(expected.ok()) << expected.error().Message();
  std::string url = server_.Url() + "/api/incident/generic";
  base::Status st = send([&](SendDone d) { uploader_->sendJSONBody({}, path, url, kKey, d); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/incident/generic");
  EXPECT_EQ(reqs[0].body, *expected);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);

  // This record fails while its body is made, before sendRequest is reached, so the error has no
  // HTTPError and the server's count stays at one.
  std::string bad = dir_.Write("bad.json", "bad json {");
  base::Status invalid = send([&](SendDone d) { uploader_->sendJSONBody({}, bad, url, kKey, d); });
  ASSERT_FALSE(invalid.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(invalid.error().Message().rfind("invalid JSON in ", 0), 0u)
      << invalid.error().Message();
  EXPECT_FALSE(invalid.error().Is<HTTPError>());
  EXPECT_EQ(server_.Requests().size(), 1u);  // nothing sent
}

TEST_F(SenderTest, PdfSenderPutsTheFormItBuilt) {
  std::string content = "%PDF-1.4 body";
  std::string path = dir_.Write("ABC-123_report.pdf", content);
  std::string url = server_.Url() + "/api/incident/pdf";
  // Two sends of one file show that each builds a form of its own, with a new boundary.
  for (int i = 0; i < 2; ++i) {
    base::Status st = send([&](SendDone d) { uploader_->sendMultipart({}, path, url, kKey, d); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& q : reqs) {
    EXPECT_EQ(q.path, "/api/incident/pdf");
    std::string b = boundaryOf(q.Header("Content-Type"));
    ASSERT_FALSE(b.empty()) << q.Header("Content-Type");
    EXPECT_EQ(q.body, expectedForm(b, "ABC 123", "ABC-123_report.pdf", content));
    // The length announced from Size() must match the bytes that arrived.
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
    boundaries.push_back(b);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

}  // namespace
}  // namespace tavo::upload
