// The process's one HTTP client: asynchronous requests driven by a single
// thread, shared by every upload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/cancel.h"
#include "base/result.h"

namespace tavo::upload {

/// One request. The body is held in memory and sent with its Content-Length
/// (never chunked), so it can be sent again when a redirect asks for it.
struct HttpRequest {
  std::string method = "PUT";
  std::string url;
  /// Sent as given, in this order; names must be unique. Values must not hold
  /// CR, LF or NUL (the request then fails without being sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Whether a 2xx answer's body is kept for HttpResponse::body. Without it
  /// the body is still read to its end but thrown away as it arrives, so a
  /// long answer to a successful upload costs no memory.
  bool keepSuccessBody = true;
};

/// The final answer of a request (after redirects).
struct HttpResponse {
  long status = 0;
  /// The whole body, or the part that arrived before the transfer failed
  /// (time-out, cancellation or a lost connection while reading it); empty
  /// for a 2xx answer when the request did not keep it.
  std::string body;
};

struct HttpEngineSettings {
  /// Overall limit per request, from the moment it goes out to the end of the
  /// last answer's body, redirects included.
  std::chrono::milliseconds timeout{30000};
  /// Requests made per call at most; when the last allowed answer is again a
  /// redirect, the call fails.
  int maxRequests = 10;
  /// Requests on the wire at once at most; later ones wait their turn in the
  /// order given. A burst of files then costs neither a socket nor a name
  /// resolver thread each (the service runs with 1024 descriptors). A
  /// request's time limit starts when it goes out.
  std::size_t maxConnections = 16;
  /// A PEM file of the root certificates to trust instead of the system's
  /// (for tests); empty, the program's value: the system's trusted roots.
  std::string caFile;
};

/// An HTTP(S) client on one thread of its own, whatever the number of
/// requests in flight; connections are kept alive and reused. TLS
/// certificates are verified against the system's trusted roots.
///
/// Redirects (a 301, 302, 303, 307 or 308 answer with a Location header,
/// resolved against the current URL): 307 and 308 repeat method, headers and
/// body; 301, 302 and 303 continue as a GET without body. "Authorization" is
/// sent only while every hop so far stayed on the first host or one of its
/// subdomains. A redirect status without Location is a final answer.
///
/// Errors (an Error value, never an HTTP status): the client library's own
/// text for connection, name resolution, TLS and time-out failures; "context
/// canceled" when the token fires; "stopped after 10 redirects"; an
/// unparsable URL or Location; a refused header value.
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

  /// Number of requests in flight, waiting ones included (for tests and
  /// diagnostics).
  std::size_t InFlight() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::upload
