// The process's one HTTP client: asynchronous requests driven by a single
// thread, shared by every upload.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/cancel.h"
#include "base/result.h"

namespace tavo::upload {

/// A request body of known length, read in pieces while it goes out (never
/// held whole unless it is in memory anyway) and read again from the start
/// when a redirect or a retried connection repeats it.
class RequestBody {
 public:
  /// What Read returns when the bytes at `offset` are still being made
  /// elsewhere: the request then waits, the engine goes on with the others,
  /// and the body calls the function given to OnReady once it has them.
  static constexpr std::size_t kNotReady = SIZE_MAX;

  virtual ~RequestBody() = default;
  /// The length, sent as Content-Length (a body is never chunked).
  virtual uint64_t Size() const = 0;
  /// Copies up to `len` bytes from `offset` into `buf` and returns how many;
  /// fewer than asked only at the end, or kNotReady (see there). An error
  /// (for instance a file that changed size) aborts the request, which then
  /// fails with that error as one that got no answer. Called on the
  /// engine's thread: it must not take long (see ReadAhead).
  virtual base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) = 0;
  /// For a body whose Read may return kNotReady: `ready` is to be called,
  /// from any thread, once after each kNotReady when Read can go on; null
  /// when the request has ended (no further call may start once this
  /// returns). Other bodies ignore it.
  virtual void OnReady(std::function<void()> ready) { (void)ready; }
};

/// A body held in memory.
std::shared_ptr<RequestBody> MemoryBody(std::string bytes);

/// The most of an answer's body that is kept (the rest is dropped): a
/// refusal's body ends up in a log record and an error text.
inline constexpr std::size_t kMaxAnswerBody = 64 * 1024;

/// Appends to `kept` as much of `data` as fits within `cap` bytes in all;
/// returns whether anything had to be dropped.
bool KeepAnswerBody(std::string& kept, std::string_view data, std::size_t cap = kMaxAnswerBody);

/// One request, sent with its body's Content-Length (never chunked).
struct HttpRequest {
  std::string method = "PUT";
  std::string url;
  /// Sent as given, in this order; names must be unique. Values must not hold
  /// CR, LF or NUL (the request then fails without being sent).
  std::vector<std::pair<std::string, std::string>> headers;
  /// Null: an empty body.
  std::shared_ptr<RequestBody> body;
  /// Whether a 2xx answer's body is kept for HttpResponse::body. Without it
  /// the body is still read (within the engine's answer limits) but thrown
  /// away as it arrives, so a long answer to a successful upload costs no
  /// memory.
  bool keepSuccessBody = true;
};

/// The final answer of a request (after redirects).
struct HttpResponse {
  long status = 0;
  /// The body, or the part that arrived before the transfer failed
  /// (a stall, cancellation or a lost connection while reading it) or was
  /// ended by the engine's answer limits, at most kMaxAnswerBody bytes: once
  /// that much is kept the transfer ends. Empty for a 2xx answer when the
  /// request did not keep it.
  std::string body;
};

/// Detail of a request that failed here, not for want of an answer: its own
/// body could not be read as it went out (the body's error is the message),
/// or the client refused to make it (RequestNotMadeDetail, one kind of
/// this).
struct BodyFailedDetail : base::ErrorDetail {};

/// Detail of a request that got no final answer: libcurl's result code
/// (0 when the server closed the connection before answering) and the
/// system's error number behind it (0: none), so that a failure can be
/// named without parsing the text.
struct TransferFailedDetail : base::ErrorDetail {
  TransferFailedDetail(int code, int osErr) : curlCode(code), osErrno(osErr) {}
  int curlCode;
  int osErrno;
};

/// Detail of a request that the client refused to make as given: a URL (or
/// a redirect's Location) its parser refuses ("Bad hostname", a port that
/// is no number, ...), a scheme it does not speak, a header value it
/// refuses, an option the installed library lacks. Trying again changes
/// nothing, and it says nothing of the API: a fault here, never a missing
/// answer (a BodyFailedDetail too).
struct RequestNotMadeDetail : BodyFailedDetail {};

/// The server's refusal: a final answer with a status outside 200..299.
/// Found with err.As<HTTPError>(), also when wrapped.
struct HTTPError : base::ErrorDetail {
  HTTPError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  int StatusCode;
  /// The whole answer body as it arrived (possibly cut short), unchanged.
  std::string Body;
};

/// An Error "HTTP Error: status code <status>, body: <body>" carrying an
/// HTTPError detail.
base::Error NewHTTPError(int statusCode, std::string body);

struct HttpEngineSettings {
  /// Limit on connecting to the server (TCP, and the TLS handshake) for
  /// each request of a call, redirects included.
  std::chrono::milliseconds connectTimeout{30000};
  /// A request fails when no byte has moved either way (body going out,
  /// answer coming in, or any protocol bytes) for this long, counted in
  /// whole seconds (at least one). There is no limit on the whole exchange:
  /// a slow link that keeps moving bytes delivers any size, and a server
  /// that never answers fails the request after about this long.
  std::chrono::milliseconds stallTimeout{30000};
  /// Requests made per call at most; when the last allowed answer is again a
  /// redirect, the call fails.
  int maxRequests = 10;
  /// Once an answer's status and headers have arrived, its body is read for
  /// this long at most; then the answer counts as complete with what
  /// arrived, and its connection is closed (a server that trickles an
  /// endless body never holds a request).
  std::chrono::milliseconds answerBodyTime{30000};
  /// The most of a 2xx answer's body that is read, kept or not; beyond it
  /// the answer counts as complete and its connection is closed.
  std::size_t successBodyLimit = 64 * 1024;
  /// A PEM file of the root certificates to trust instead of the system's
  /// (for tests); empty, the program's value: the system's trusted roots.
  std::string caFile;
};

/// An HTTP(S) client on one thread of its own, whatever the number of
/// requests in flight; connections are kept alive and reused. Every request
/// goes on the wire at once: the caller bounds how many are in flight (the
/// uploader's MaxRequestsOnWire), which keeps a burst of files from costing
/// a socket each. TLS certificates are verified against the system's
/// trusted roots (or `caFile`), read once for every connection and read
/// again only when the bundle file changes (see CaStore).
///
/// An answer ends: after its status and headers, its body is read for at
/// most answerBodyTime, and a 2xx body for at most successBodyLimit bytes
/// (any other for kMaxAnswerBody bytes); the request then ends with that
/// status and what was kept, and a connection whose body was not finished
/// is closed, never reused.
///
/// Redirects (a 301, 302, 303, 307 or 308 answer with a Location header,
/// resolved against the current URL): 307 and 308 repeat method, headers and
/// body; 301, 302 and 303 continue as a GET without body. "Authorization" is
/// sent only while every hop so far stayed on the first host or one of its
/// subdomains, and never on a hop from https to plain http (the key is not
/// sent in clear text). A redirect status without Location is a final answer.
///
/// Errors (an Error value, never an HTTP status): the client library's own
/// text for connection, name resolution, TLS, connect time-out and stall
/// ("Operation too slow...") failures; "context
/// canceled" when the token fires; "stopped after 10 redirects"; an
/// unparsable URL or Location; a refused header value; the body's own read
/// error; "libcurl <version> is too old: <option>: ..." when the installed
/// library lacks an option the client needs. A request the client refused
/// to make (the unparsable URL or Location, an unsupported scheme, the
/// refused header value, the missing option) carries RequestNotMadeDetail;
/// a body's failure BodyFailedDetail.
///
/// Thread safety: Do may be called from any thread. Completion callbacks run
/// on the engine's thread: they must be short (hand work to an Executor) and
/// must not destroy the engine.
class HttpEngine {
 public:
  using Callback = std::function<void(base::Result<HttpResponse>)>;

  explicit HttpEngine(HttpEngineSettings settings = {});
  /// Fails every request still in flight with "HTTP client shut down" (their
  /// callbacks run before the destructor returns), then stops the thread.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  /// Starts `req`; `done` is called exactly once with the final answer or an
  /// error. Cancelling `ctx` aborts the request at once, in whatever phase.
  void Do(HttpRequest req, const async::CancelToken& ctx, Callback done);

  /// Number of requests in flight (for tests and diagnostics).
  std::size_t InFlight() const;

  /// Times the engine's thread has gone round its loop; it goes round at
  /// least once after each Wake (the daemon's watchdog asks it so).
  uint64_t Turns() const;
  /// Makes the engine's thread go round its loop once more. Any thread.
  void Wake();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::upload
