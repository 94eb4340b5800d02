// Real HTTP/1.1 (and HTTPS) servers on 127.0.0.1 for tests of the upload
// client. Each listens on an ephemeral port, records every request, and stops
// by itself after a bounded lifetime even if a test forgets it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query string, if any
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, or its first BodyLimit bytes (see TestHttpServer).
  std::string body;
  /// The client's TCP port: equal for requests that shared a connection.
  int remotePort = 0;
  /// The whole body's length and SHA-256 (64 lowercase hex digits), also
  /// when only part of it was kept.
  uint64_t bodySize = 0;
  std::string bodySha256;

  /// The first value of header `name` (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

/// What the server answers to one request.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  /// Sent as the Location header when not empty.
  std::string location;
  /// Wait this long before answering (ends early when the server stops).
  std::chrono::milliseconds delay{0};
  /// Never answer: hold the request until the server stops.
  bool hang = false;
  /// When >= 0: announce the whole body's length but send only this many
  /// bytes, then close the connection (or stall, see below).
  long cutAfter = -1;
  /// With cutAfter: keep the connection open after the partial body until
  /// the server stops, instead of closing it.
  bool stallAfterCut = false;
  /// When > 0: after the status and headers, a body without end (chunked),
  /// trickleBytes of `body` (repeated) every trickleEvery, until the client
  /// closes the connection or the server stops.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleEvery{100};

  static Reply With(int status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Redirect(int status, std::string location) {
    Reply r = With(status);
    r.location = std::move(location);
    return r;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestHttpServer {
 public:
  /// Starts serving at once. With `tls`, serves HTTPS with a self-signed
  /// certificate for "localhost"/127.0.0.1 made now (no client trusts it).
  /// With `port`, listens there (a test's API that comes back after an
  /// outage) instead of on an ephemeral port.
  /// With `privateCa` (and `tls`), the certificate is instead signed by a
  /// certificate authority made now, as a site's private CA signs its
  /// servers'; CertificatePem() is then the authority's.
  explicit TestHttpServer(bool tls = false,
                          std::chrono::seconds lifetime = std::chrono::seconds(120), int port = 0,
                          bool privateCa = false);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  /// "http://127.0.0.1:PORT" (or https://).
  std::string Url() const;
  /// The HTTPS server's certificate (or its authority's) in PEM form: a
  /// client that trusts it as a root accepts the server; empty for plain
  /// HTTP.
  std::string CertificatePem() const;
  int Port() const { return port_; }

  /// Keeps at most `bytes` of each request body in RecordedRequest::body
  /// (default: all of it); the rest is only counted and hashed, so a test
  /// can receive a body of a gigabyte. Call before requests arrive.
  void SetBodyLimit(std::size_t bytes);

  /// Reads request bodies at most `bytesPerSecond` fast (0, the default: as
  /// fast as they come), like an API behind a weak uplink. Any thread.
  void SetReadRate(std::size_t bytesPerSecond);

  /// Replaces the handler (default: 200 with body "ok"). Any thread.
  void SetHandler(Handler h);
  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  /// Waits up to `limit` until at least `n` requests have arrived.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Trickled bodies (Reply::trickleBytes) that ended because the client
  /// closed the connection.
  std::size_t TricklesClosed() const;

  /// Stops serving and releases held requests. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

/// A port on 127.0.0.1 where nothing listens (until a test starts a server
/// there, e.g. an API that comes back after an outage).
int FreeLocalPort();

/// A TCP listener on 127.0.0.1 that never answers an HTTP request.
class SilentServer {
 public:
  enum class Mode {
    /// Accept and hold every connection open without reading or answering.
    Hold,
    /// Accept and close every connection at once.
    Close,
    /// Act as a proxy that grants every CONNECT request ("200 Connection
    /// established") and then closes the tunnel without relaying anything.
    TunnelThenClose,
  };
  explicit SilentServer(Mode mode, std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string Url() const;
  /// Connections accepted so far.
  std::size_t Accepted() const;

 private:
  void loop();

  Mode mode_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::chrono::steady_clock::time_point end_;
  mutable std::mutex mu_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace tavo::testing
