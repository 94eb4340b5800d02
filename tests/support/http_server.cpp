/*
 * Gives tests local servers that record what clients send and misbehave on demand. In
 * TestHttpServer a request passes the pre-routing step, which hides multipart types, then a route
 * that builds the record, then serve, which stores it and asks the handler for a Reply, and last
 * answer, which turns that into a response. One mutex guards the state shared with the test, and
 * one condition variable wakes both tests waiting for requests and replies being delayed.
 * SilentServer speaks no HTTP beyond granting a tunnel in one mode; it holds connections open or
 * closes them.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "support/accept_loop.h"

namespace tavo::testing {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter since tolower is undefined for negative char values.
bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Owns the key, so it is freed when one of the certificate helpers throws; EVP_PKEY_free accepts
// null.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
// Owns the certificate in the same way; X509_free accepts null as well.
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands in as its own issuer, which suffices here because none of the
  // extensions added below is derived from the issuer.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // Position -1 appends. The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A fresh key and a certificate for it named `cn`, valid for a day, not yet
// signed.
void makeUnsigned(Pkey& key, Cert& cert, const char* cn, long serial) {
  key.p = EVP_EC_gen("P-256");
  cert.x = X509_new();
  if (key.p == nullptr || cert.x == nullptr) throw std::runtime_error("openssl alloc failed");
  // Versions count from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.x), serial);
  // Begins a minute in the past, so that a client's slightly different clock does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.x), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.x), 24 * 3600);
  X509_set_pubkey(cert.x, key.p);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
}

// A self-signed certificate for localhost and 127.0.0.1, valid for a day.
void makeSelfSigned(Pkey& key, Cert& cert) {
  makeUnsigned(key, cert, "localhost", 1);
  X509_set_issuer_name(cert.x, X509_get_subject_name(cert.x));
  addExt(cert.x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExt(cert.x, NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers names and extensions; a later change would
  // invalidate it.
  if (X509_sign(cert.x, key.p, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
}

// A certificate authority and, signed by it, a server certificate for
// localhost and 127.0.0.1 that is no authority itself.
void makeSignedByCa(Pkey& caKey, Cert& ca, Pkey& key, Cert& cert) {
  makeUnsigned(caKey, ca, "tavo-connect test CA", 1);
  X509_set_issuer_name(ca.x, X509_get_subject_name(ca.x));
  addExt(ca.x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.x, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (X509_sign(ca.x, caKey.p, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  // Serial 2, as the authority's own certificate already has serial 1 under the same issuer name.
  makeUnsigned(key, cert, "localhost", 2);
  // Clients build the chain by name, so the issuer must equal the authority's subject; the
  // signature below likewise uses caKey, not the server's key.
  X509_set_issuer_name(cert.x, X509_get_subject_name(ca.x));
  addExt(cert.x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExt(cert.x, NID_basic_constraints, "critical,CA:FALSE");
  if (X509_sign(cert.x, caKey.p, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
}

std::string toPem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_X509(bio, x) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied because the bytes belong to the BIO and go away with it.
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (pem.empty()) throw std::runtime_error("PEM_write_bio_X509 failed");
  return pem;
}

// Carries the true content type past the server library's multipart parser; serve puts it back and
// leaves this header out of the record.
constexpr const char* kOriginalType = "X-Test-Original-Content-Type";

}  // namespace

// Returns the first match in recorded order. Absent and empty headers both give "", so use
// HasHeader to tell them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsNoCase(h.first, name); });
}

// Everything the test and the server's threads share while running (stopping, handler, requests,
// bodyLimit, readRate, tricklesClosed) is accessed under mu. The server, tls and certPem are set
// before the listener starts and not replaced afterwards.
struct TestHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::string certPem;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  Handler handler = [](const RecordedRequest&) { return Reply::With(200, "ok"); };
  std::vector<RecordedRequest> requests;
  // The largest value keeps whole bodies.
  std::size_t bodyLimit = SIZE_MAX;
  // Bytes per second; zero turns pacing off.
  std::size_t readRate = 0;
  std::size_t tricklesClosed = 0;
  std::thread listener;
  std::thread watchdog;
  std::once_flag stopOnce;

  // Ends every wait of a held or delayed request.
  void release() {
    {
      // Set under the lock, so that a waiter cannot check the flag, miss the notification and then
      // sleep on.
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_all();
  }

  // Waits until the server stops or `d` has passed; true when stopping.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate returns at once if the server is already stopping, and ignores wake-ups meant
    // for WaitForRequests, which shares this condition variable.
    return cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Reads the body as it arrives: kept up to the limit, counted and hashed
  // whole.
  void receive(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
    RecordedRequest rec{req.method, req.target, {}, {}, req.remote_port, 0, ""};
    std::size_t limit, rate;
    {
      // Copied once, so a change of the limits affects later requests only and the lock is not
      // held while the body arrives.
      std::lock_guard<std::mutex> lock(mu);
      limit = bodyLimit;
      rate = readRate;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    const auto began = std::chrono::steady_clock::now();
    reader([&](const char* data, size_t n) {
      if (rate > 0) {
        // The next bytes are taken no sooner than the rate allows.
        auto due = began + std::chrono::microseconds(rec.bodySize * 1000000 / rate);
        // With a rate of 1000 and 500 bytes already taken, the next block is due 500 * 1000000 /
        // 1000 = 500000 microseconds after the start. The first block never waits. If the server
        // stops meanwhile, reading ends and the record holds what had arrived.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && sleepFor(wait)) return false;
      }
      rec.bodySize += n;
      EVP_DigestUpdate(md.get(), data, n);
      // With a limit of 10 and 8 bytes kept, a block of 5 adds only 2; the size and the hash still
      // count all 5.
      if (rec.body.size() < limit) rec.body.append(data, std::min(n, limit - rec.body.size()));
      return true;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      // High half first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 digits.
      rec.bodySha256 += hex[digest[i] >> 4];
      rec.bodySha256 += hex[digest[i] & 15];
    }
    serve(req, res, std::move(rec));
  }

  void serve(const httplib::Request& req, httplib::Response& res, RecordedRequest rec) {
    for (const auto& [k, v] : req.headers) {
      // The server library adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      if (k == kOriginalType) continue;
      // For a hidden multipart type the header now holds a substitute, so the saved value is
      // recorded instead.
      rec.headers.emplace_back(k, equalsNoCase(k, "Content-Type") && req.has_header(kOriginalType)
                                      ? req.get_header_value(kOriginalType)
                                      : v);
    }
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Stored before the handler runs, so a test can see a request whose reply hangs. The handler
      // is copied and called without the lock, so it may itself call Requests() or SetHandler().
      requests.push_back(rec);
      h = handler;
    }
    cv.notify_all();
    answer(h(rec), res);
  }

  void answer(const Reply& r, httplib::Response& res) {
    // Stopping the server cuts this wait short; the reply below is then still prepared.
    if (r.hang) sleepFor(std::chrono::hours(1));
    if (r.delay.count() > 0) sleepFor(r.delay);
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    if (r.trickleBytes > 0) {
      std::string piece;
      while (piece.size() < r.trickleBytes) piece += r.body.empty() ? std::string("x") : r.body;
      // Body "abc" with 8 trickle bytes is repeated to "abcabcabc" and cut to "abcabcab"; an empty
      // body gives a piece of "x" characters.
      piece.resize(r.trickleBytes);
      // The piece is captured by value because the library calls the provider after this method
      // has returned.
      res.set_chunked_content_provider(r.contentType.c_str(), [this, piece, every = r.trickleEvery](
                                                                  size_t, httplib::DataSink& sink) {
        // One piece a call; the library calls again while it returns true.
        if (!sink.write(piece.data(), piece.size())) {
          // Counts only trickles that ended because a write failed, not those ended by the
          // server's own stop.
          std::lock_guard<std::mutex> lock(mu);
          ++tricklesClosed;
          return false;
        }
        return !sleepFor(every);
      });
      return;
    }
    // Negative means an ordinary, complete reply; 0 is a real cut, with headers and not one body
    // byte.
    if (r.cutAfter < 0) {
      res.set_content(r.body, r.contentType.c_str());
      return;
    }
    std::string body = r.body;
    size_t cut = std::min(body.size(), static_cast<size_t>(r.cutAfter));
    bool stall = r.stallAfterCut;
    // Announces the full length but sends less: a 10-byte body with cutAfter 4 promises 10 and
    // delivers 4.
    res.set_content_provider(body.size(), r.contentType.c_str(),
                             [this, body, cut, stall](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), cut);
                               // Keeps the connection open with the rest missing, so the client
                               // has to give up by its own time limit, until the server stops.
                               if (stall) sleepFor(std::chrono::hours(1));
                               return false;  // closes the connection short of the announced length
                             });
  }
};

TestHttpServer::TestHttpServer(bool tls, std::chrono::seconds lifetime, int port, bool privateCa)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    Pkey key, caKey;
    Cert cert, ca;
    if (privateCa) {
      makeSignedByCa(caKey, ca, key, cert);
    } else {
      makeSelfSigned(key, cert);
    }
    // The certificate a client has to trust: the authority's when there is one, otherwise the
    // server's own.
    impl_->certPem = toPem(privateCa ? ca.x : cert.x);
    // The TLS context takes its own references, so the local key and certificate may be freed at
    // the end of this block.
    impl_->server = std::make_unique<httplib::SSLServer>(cert.x, key.p);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  // In seconds; an idle connection soon gives its worker thread back.
  s.set_keep_alive_timeout(1);
  // The server library would parse a multipart body into parts; tests need
  // its exact bytes, so hide the type until the body has been read.
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);
    auto it = req.headers.find("Content-Type");
    if (it != req.headers.end() && it->second.rfind("multipart/", 0) == 0) {
      // The true type has to be saved before the next statement overwrites it. Returning Unhandled
      // then lets normal routing go on.
      req.headers.emplace(kOriginalType, it->second);
      it->second = "application/octet-stream";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A held or delayed reply occupies a worker, so several are needed for other requests to be
  // answered meanwhile.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // For GET and DELETE the library has already read any body, so neither the limit nor the rate
  // applies and the hash stays empty.
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res,
                 RecordedRequest{
                     req.method, req.target, {}, req.body, req.remote_port, req.body.size(), ""});
  };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    impl_->receive(req, res, reader);
  };
  s.Get(".*", h);
  s.Put(".*", withBody);
  s.Post(".*", withBody);
  s.Delete(".*", h);
  s.Patch(".*", withBody);
  // Port 0 asks for any free port. The fixed-port call returns only a bool, which is mapped to the
  // port or -1 so that one check covers both.
  port_ =
      port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  // The reference is to the server owned by impl_, not to a local object, and Stop joins this
  // thread before that server goes away.
  impl_->listener = std::thread([&s] { s.listen_after_bind(); });
  // The library's stop() has no effect until the server runs; wait for that,
  // so that a server stopped at once still ends its listener.
  for (int i = 0; i < 10000 && !s.is_running(); ++i) {
    // At most 10000 waits of one millisecond, so roughly ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->watchdog = std::thread([this, lifetime] {
    // True means that Stop was called and does the rest. Otherwise the lifetime is over and the
    // server is ended here without joins, since Stop joins this very thread.
    if (impl_->sleepFor(lifetime)) return;
    impl_->release();
    impl_->server->stop();
  });
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  // An explicit Stop followed by the destructor must join each thread only once. Waits are
  // released first; otherwise a hanging reply could keep its worker, and with it the listener's
  // join, for up to an hour.
  std::call_once(impl_->stopOnce, [this] {
    impl_->release();
    impl_->server->stop();
    impl_->listener.join();
    impl_->watchdog.join();
  });
}

std::string TestHttpServer::Url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestHttpServer::CertificatePem() const { return impl_->certPem; }

void TestHttpServer::SetBodyLimit(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bodyLimit = bytes;
}

void TestHttpServer::SetReadRate(std::size_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->readRate = bytesPerSecond;
}

std::size_t TestHttpServer::TricklesClosed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tricklesClosed;
}

void TestHttpServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(h);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, so the caller can go through it while further requests arrive.
  return impl_->requests;
}

bool TestHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts all requests since the server started, not since this call; false means that the limit
  // passed first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

SilentServer::SilentServer(Mode mode, std::chrono::seconds lifetime)
    : mode_(mode), end_(std::chrono::steady_clock::now() + lifetime) {
  // Non-blocking, as AcceptUntil accepts until the call fails.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listenFd_, 4096) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wakeFd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("silent server: listen failed");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

SilentServer::~SilentServer() {
  (void)!write(wakeFd_[1], "x", 1);
  thread_.join();
  // Needs no lock, because the thread that fills held_ has been joined.
  for (int fd : held_) close(fd);
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
}

namespace {

// Reads a proxy request's head (bounded in time) and grants the tunnel.
void grantTunnel(int fd) {
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The client closed, failed or stayed silent past the limit: no grant is sent and the caller
    // closes the connection.
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!write(fd, ok.data(), ok.size());
}

}  // namespace

void SilentServer::loop() {
  AcceptUntil(listenFd_, wakeFd_[0], end_, [this](int fd) {
    // Held during the whole handling, so connections are dealt with one by one and Accepted()
    // waits while a tunnel is being granted.
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    if (mode_ == Mode::TunnelThenClose) grantTunnel(fd);
    if (mode_ == Mode::Hold) {
      // Kept open without reading or answering until the destructor closes it.
      held_.push_back(fd);
    } else {
      close(fd);
    }
  });
}

std::string SilentServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t SilentServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int FreeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: no free port");
  }
  // The socket never listened, so the port can be bound again at once; nothing reserves the number
  // after this.
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tavo::testing
