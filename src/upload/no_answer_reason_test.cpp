// The few words the status line says about a missing answer: from
// libcurl's codes and texts, and from real failed requests.
#include "upload/no_answer_reason.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "support/http_server.h"
#include "upload/http_engine.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;
using K = NoAnswerKind;

TEST(NoAnswerReasonTest, NamesTheKindOfFailureInAFewWords) {
  struct Case {
    int code;
    int osErrno;
    const char* message;
    K kind;
    const char* text;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: api.statoin.test", K::Unreachable,
       "could not resolve host api.statoin.test"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", K::Unreachable, "could not resolve host"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "Could not resolve proxy: proxy.lan", K::Unreachable,
       "could not resolve proxy proxy.lan"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       K::Unreachable, "connection refused"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "Failed to connect", K::Unreachable,
       "network unreachable"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "Failed to connect", K::Unreachable,
       "no route to host"},
      {CURLE_COULDNT_CONNECT, 0, "Failed to connect", K::Unreachable, "could not connect"},
      {CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 30001 milliseconds", K::Unreachable,
       "connection timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0,
       "Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds", K::Unreachable,
       "no answer in time"},
      {CURLE_SSL_CONNECT_ERROR, 0,
       "OpenSSL/3.0.11: error:0A00010B:SSL routines::wrong version number", K::Unreachable,
       "TLS version mismatch: wrong version number"},
      {CURLE_SSL_CONNECT_ERROR, 0,
       "OpenSSL/3.0.11: error:0A000410:SSL routines::sslv3 alert "
       "handshake failure",
       K::Unreachable, "TLS handshake failed: sslv3 alert handshake failure"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate",
       K::CertificateNotTrusted, "self-signed certificate"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: certificate has expired",
       K::CertificateNotTrusted, "certificate has expired"},
      {CURLE_PEER_FAILED_VERIFICATION, 0,
       "SSL: no alternative certificate subject name matches target host name 'api.test'",
       K::CertificateNotTrusted, "certificate is not for this host name"},
      {CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", K::Unreachable,
       "connection reset"},
      {CURLE_SEND_ERROR, EPIPE, "Send failure: Broken pipe", K::Unreachable, "connection lost"},
      {CURLE_GOT_NOTHING, 0, "Empty reply from server", K::Unreachable, "no answer from server"},
      {CURLE_OK, 0, "no answer from server", K::Unreachable, "no answer from server"},
      {CURLE_TOO_MANY_REDIRECTS, 0, "Maximum (10) redirects followed", K::Unreachable,
       "too many redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const NoAnswerReason r = DescribeNoAnswer(c.code, c.osErrno, c.message);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(DescribeNoAnswer(base::Error("stopped after 10 redirects")).text, "too many redirects");
  EXPECT_EQ(DescribeGatewayAnswer(503).text, "gateway answered 503");
}

// Real requests that fail, named as the status line names them.
TEST(NoAnswerReasonTest, RealFailuresAreNamed) {
  testing::TestHttpServer plain;
  testing::TestHttpServer tls(/*tls=*/true);
  const std::string plainAsHttps = "https://127.0.0.1:" + std::to_string(plain.Port()) + "/x";
  struct Case {
    std::string url;
    K kind;
    std::string text;
  } cases[] = {
      {"http://api.statoin.invalid/x", K::Unreachable,
       "could not resolve host api.statoin.invalid"},
      {"http://127.0.0.1:" + std::to_string(testing::FreeLocalPort()) + "/x", K::Unreachable,
       "connection refused"},
      {plainAsHttps, K::Unreachable, "TLS version mismatch: wrong version number"},
      {tls.Url() + "/x", K::CertificateNotTrusted, "self-signed certificate"},
  };
  HttpEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::promise<base::Result<HttpResponse>> p;
    engine.Do(HttpRequest{"PUT", c.url, {}, MemoryBody("{}")}, {},
              [&p](base::Result<HttpResponse> r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    const NoAnswerReason why = DescribeNoAnswer(r.error());
    EXPECT_EQ(why.kind, c.kind) << r.error().Message();
    EXPECT_EQ(why.text, c.text) << r.error().Message();
  }
}

}  // namespace
}  // namespace tavo::upload
