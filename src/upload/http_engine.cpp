#include "upload/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "async/executor.h"
#include "base/ascii.h"
#include "upload/ca_store.h"

namespace tavo::upload {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Parses `url`, resolved against `base` when that is not empty.
base::Result<std::string> resolveUrl(const std::string& base, const std::string& url) {
  UrlPtr u(curl_url());
  if (!base.empty()) curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  std::string s(out);
  curl_free(out);
  return s;
}

// One part of `url`, lower-cased; empty when it has none.
std::string urlPart(const std::string& url, CURLUPart part) {
  UrlPtr u(curl_url());
  char* text = nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) {
    return {};
  }
  std::string s = base::AsciiLower(text);
  curl_free(text);
  return s;
}

std::string hostOf(const std::string& url) { return urlPart(url, CURLUPART_HOST); }

// Whether `host` is `first` or one of its subdomains.
bool sameSite(const std::string& host, const std::string& first) {
  if (host == first) return true;
  if (first.empty() || first.find(':') != std::string::npos) return false;  // IPv6
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

// Sets one option; an option the installed library does not know means it
// is older than the client needs, which the operator must hear about.
template <class T>
base::Status setOpt(CURL* e, CURLoption opt, const char* name, T value) {
  CURLcode rc = curl_easy_setopt(e, opt, value);
  if (rc == CURLE_OK) return base::Ok();
  std::string what = std::string(name) + ": " + curl_easy_strerror(rc);
  if (rc == CURLE_UNKNOWN_OPTION || rc == CURLE_NOT_BUILT_IN) {
    return base::Error("libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) +
                       " is too old: " + what);
  }
  return base::Error(what);
}

#define TAVO_SETOPT(e, opt, value)                                        \
  do {                                                                    \
    if (base::Status st_ = setOpt(e, opt, #opt, value); !st_) return st_; \
  } while (0)

// The stall limit in the library's unit, whole seconds, rounded up.
long stallSeconds(std::chrono::milliseconds limit) {
  return std::max<long>(1, static_cast<long>((limit.count() + 999) / 1000));
}

// The error of a request the client refused to make (see
// RequestNotMadeDetail).
base::Error notMade(const base::Error& err) {
  return base::Error::Tag(err, std::make_shared<RequestNotMadeDetail>());
}

// Whether the library ended a hop because it would not make the request as
// given, before anything went out: no sign of the API.
bool refusedHere(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return true;
    default:
      return false;
  }
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One request through all of its hops. Owned by the engine thread once taken
// from the pending queue.
struct Transfer {
  using Clock = std::chrono::steady_clock;
  uint64_t id = 0;
  // The engine's settings, for the callbacks.
  const HttpEngineSettings* settings = nullptr;
  HttpRequest req;
  async::CancelToken ctx;
  HttpEngine::Callback done;
  std::unique_ptr<async::OnCancel> onCancel;
  std::string firstHost;
  bool sendAuth = true;
  int requests = 0;
  // The hop in progress.
  EasyPtr easy;
  SlistPtr headerList;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The roots an https hop's TLS context is given; held until the hop ends.
  std::shared_ptr<const TrustedRoots> roots;
  long status = 0;
  bool headersDone = false;
  std::string location;
  std::string body;
  // Of the hop's answer: the body bytes that arrived, and when its reading
  // ends whatever is left (set once the final status and headers are in).
  uint64_t answerBytes = 0;
  std::optional<Clock::time_point> bodyDeadline;
  uint64_t readOffset = 0;
  std::optional<base::Error> readError;
  // The body has no bytes ready yet: the hop is paused until it has.
  bool paused = false;
};

class HttpEngine::Impl {
 public:
  explicit Impl(HttpEngineSettings s);
  ~Impl();

  void submit(std::unique_ptr<Transfer> t);
  void cancel(uint64_t id);
  // From the body of request `id`, on any thread: it has bytes again.
  void resume(uint64_t id);
  std::size_t inFlight() const { return inFlight_.load(); }
  uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
  void wake() { curl_multi_wakeup(multi_); }
  uint64_t nextId() { return ++lastId_; }

 private:
  void loop();
  void takeWork();
  void begin(std::unique_ptr<Transfer> t);
  base::Status startHop(Transfer& t);
  base::Status configure(Transfer& t, CURL* e);
  base::Status setTrust(Transfer& t, CURL* e);
  void finishHop(CURL* e, CURLcode rc);
  bool followRedirect(Transfer& t);
  void finishWith(Transfer& t, const base::Error& noAnswer);
  void complete(uint64_t id, base::Result<HttpResponse> result);
  void drainMessages();
  void endLongAnswers();
  long untilNextDeadline(long waitMs) const;

  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static size_t onRead(char* buf, size_t size, size_t n, void* user);
  static int onSeek(void* user, curl_off_t offset, int origin);
  static CURLcode onSslContext(CURL* e, void* sslCtx, void* user);

  const HttpEngineSettings settings_;
  CaStore trust_;  // engine thread only
  CURLM* multi_;
  std::atomic<uint64_t> lastId_{0};
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<uint64_t> turns_{0};
  std::mutex mu_;  // guards pending_, cancels_, resumes_, stopping_
  std::vector<std::unique_ptr<Transfer>> pending_;
  std::vector<uint64_t> cancels_;
  std::vector<uint64_t> resumes_;
  bool stopping_ = false;
  // Engine thread only: requests on the wire.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

namespace {

// The test's own bundle replaces the system's; the hashed directory stays,
// as it does when the library is given a bundle.
TrustSource trustOf(const HttpEngineSettings& s) {
  TrustSource system = SystemTrust();
  if (s.caFile.empty()) return system;
  return {s.caFile, system.dir};
}

}  // namespace

HttpEngine::Impl::Impl(HttpEngineSettings s) : settings_(s), trust_(trustOf(settings_)) {
  globalInit();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] {
    async::NameThisThread("tavo-http");
    loop();
  });
}

HttpEngine::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void HttpEngine::Impl::submit(std::unique_ptr<Transfer> t) {
  inFlight_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void HttpEngine::Impl::cancel(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void HttpEngine::Impl::resume(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resumes_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void HttpEngine::Impl::loop() {
  for (;;) {
    turns_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    takeWork();
    int running = 0;
    curl_multi_perform(multi_, &running);
    drainMessages();
    endLongAnswers();
    long waitMs = -1;
    curl_multi_timeout(multi_, &waitMs);
    waitMs = untilNextDeadline(waitMs);
    // Idle: sleep until woken by new work or a cancellation.
    if (waitMs < 0) waitMs = 24L * 3600 * 1000;
    if (waitMs > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  takeWork();
  std::vector<uint64_t> ids;
  for (auto& [id, t] : active_) ids.push_back(id);
  for (uint64_t id : ids) complete(id, base::Error("HTTP client shut down"));
}

void HttpEngine::Impl::takeWork() {
  std::vector<std::unique_ptr<Transfer>> pending;
  std::vector<uint64_t> cancels, resumes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending.swap(pending_);
    cancels.swap(cancels_);
    resumes.swap(resumes_);
  }
  for (auto& t : pending) begin(std::move(t));
  for (uint64_t id : resumes) {
    auto it = active_.find(id);
    if (it == active_.end() || !it->second->paused || !it->second->easy) continue;
    it->second->paused = false;
    curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
  }
  for (uint64_t id : cancels) {
    if (auto it = active_.find(id); it != active_.end()) {
      finishWith(*it->second, it->second->ctx.Err());
    }  // else already finished
  }
}

void HttpEngine::Impl::begin(std::unique_ptr<Transfer> t) {
  Transfer& ref = *t;
  ref.settings = &settings_;
  active_.emplace(t->id, std::move(t));
  // Cancelled before it went out: nothing else is looked at.
  if (ref.ctx.cancelled()) return complete(ref.id, ref.ctx.Err());
  for (const auto& [name, value] : ref.req.headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      complete(ref.id, notMade(base::Error("invalid header field value for \"" + name + "\"")));
      return;
    }
  }
  auto url = resolveUrl("", ref.req.url);
  if (!url.ok()) {
    complete(ref.id,
             notMade(base::Error("parse \"" + ref.req.url + "\": " + url.error().Message())));
    return;
  }
  ref.firstHost = hostOf(*url);
  base::Status st = startHop(ref);
  if (!st.ok()) complete(ref.id, ref.ctx.cancelled() ? st.error() : notMade(st.error()));
}

base::Status HttpEngine::Impl::startHop(Transfer& t) {
  if (t.ctx.cancelled()) return t.ctx.Err();
  t.easy.reset(curl_easy_init());
  t.status = 0;
  t.headersDone = false;
  t.location.clear();
  t.body.clear();
  t.answerBytes = 0;
  t.bodyDeadline.reset();
  t.readOffset = 0;
  t.readError.reset();
  t.paused = false;
  t.errbuf[0] = '\0';
  if (!t.easy) return base::Error("HTTP client: cannot make a request handle");
  if (base::Status st = configure(t, t.easy.get()); !st) return st;
  ++t.requests;
  if (CURLMcode rc = curl_multi_add_handle(multi_, t.easy.get()); rc != CURLM_OK) {
    return base::Error(std::string("HTTP client: ") + curl_multi_strerror(rc));
  }
  return base::Ok();
}

base::Status HttpEngine::Impl::configure(Transfer& t, CURL* e) {
  TAVO_SETOPT(e, CURLOPT_URL, t.req.url.c_str());
  TAVO_SETOPT(e, CURLOPT_PROTOCOLS_STR, "http,https");
  TAVO_SETOPT(e, CURLOPT_NOSIGNAL, 1L);
  if (base::Status st = setTrust(t, e); !st) return st;
  TAVO_SETOPT(e, CURLOPT_ERRORBUFFER, t.errbuf);
  TAVO_SETOPT(e, CURLOPT_PRIVATE, static_cast<void*>(&t));
  TAVO_SETOPT(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  // No limit on the whole exchange, only on a stall: below one byte a
  // second for stallTimeout (the library counts bytes both ways). A weak
  // uplink then still delivers a large file.
  TAVO_SETOPT(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  TAVO_SETOPT(e, CURLOPT_LOW_SPEED_TIME, stallSeconds(settings_.stallTimeout));
  // A proxy's answer to CONNECT only opens the tunnel; the status lines that
  // onHeader sees must be the server's own.
  TAVO_SETOPT(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TAVO_SETOPT(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  TAVO_SETOPT(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  TAVO_SETOPT(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  TAVO_SETOPT(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  bool complete = true;
  for (const auto& [name, value] : t.req.headers) {
    if (!t.sendAuth && base::EqualsIgnoreAsciiCase(name, "Authorization")) continue;
    complete = append(name + ": " + value) && complete;
  }
  // The body's length is known: never wait for "100 Continue".
  complete = append("Expect:") && complete;
  t.headerList.reset(list);
  if (!complete) return base::Error("HTTP client: out of memory for request headers");
  TAVO_SETOPT(e, CURLOPT_HTTPHEADER, list);
  if (t.req.method == "GET") {
    TAVO_SETOPT(e, CURLOPT_HTTPGET, 1L);
    return base::Ok();
  }
  if (!t.req.body) t.req.body = MemoryBody("");
  // The body is read in pieces as it goes out, and again from the start
  // when the library has to repeat it.
  TAVO_SETOPT(e, CURLOPT_UPLOAD, 1L);
  TAVO_SETOPT(e, CURLOPT_READFUNCTION, &Impl::onRead);
  TAVO_SETOPT(e, CURLOPT_READDATA, static_cast<void*>(&t));
  TAVO_SETOPT(e, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
  TAVO_SETOPT(e, CURLOPT_SEEKDATA, static_cast<void*>(&t));
  TAVO_SETOPT(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.req.body->Size()));
  t.req.body->OnReady([this, id = t.id] { resume(id); });
  TAVO_SETOPT(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
  return base::Ok();
}

// An https hop's TLS context gets the roots loaded once for all connections,
// instead of the library parsing the bundle again for each new one. Peers
// are verified exactly as before: same roots, same flags, same host check.
base::Status HttpEngine::Impl::setTrust(Transfer& t, CURL* e) {
  t.roots.reset();
  if (urlPart(t.req.url, CURLUPART_SCHEME) == "https") {
    if (auto roots = trust_.Current(); roots) t.roots = std::move(*roots);
  }
  if (!t.roots) {
    // Plain http, or a bundle that cannot be loaded: the library does as it
    // always did, and a broken bundle fails the handshake in its own words.
    if (!settings_.caFile.empty()) TAVO_SETOPT(e, CURLOPT_CAINFO, settings_.caFile.c_str());
    return base::Ok();
  }
  TAVO_SETOPT(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  TAVO_SETOPT(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // The library's own cache of a CA store (7.87 and later) would put its
  // cached store over ours on later connections; older ones have none.
  (void)curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Called before the library sets up the context's store, which then only
  // adds its verification flags to ours (the same that ours has).
  TAVO_SETOPT(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
  TAVO_SETOPT(e, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
  return base::Ok();
}

void HttpEngine::Impl::drainMessages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) finishHop(m->easy_handle, m->data.result);
  }
}

// Answers whose body has been read for answerBodyTime end now, as if their
// body had ended: the handle goes, and with it the connection, which holds
// the rest of a body and cannot be reused.
void HttpEngine::Impl::endLongAnswers() {
  const auto now = Transfer::Clock::now();
  std::vector<CURL*> due;
  for (const auto& [id, t] : active_) {
    if (t->easy && t->bodyDeadline && *t->bodyDeadline <= now) due.push_back(t->easy.get());
  }
  for (CURL* e : due) finishHop(e, CURLE_OK);
}

// `waitMs` (the library's wish, -1 for none), shortened to the nearest end
// of an answer's body.
long HttpEngine::Impl::untilNextDeadline(long waitMs) const {
  const auto now = Transfer::Clock::now();
  for (const auto& [id, t] : active_) {
    if (!t->bodyDeadline) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t->bodyDeadline - now).count();
    left = std::max<long>(0, static_cast<long>(left));
    if (waitMs < 0 || left < waitMs) waitMs = static_cast<long>(left);
  }
  return waitMs;
}

void HttpEngine::Impl::finishHop(CURL* e, CURLcode rc) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
  if (t->headersDone && isRedirect(t->status) && !t->location.empty()) {
    curl_multi_remove_handle(multi_, e);
    followRedirect(*t);
    return;
  }
  if (t->readError) {
    return finishWith(*t, base::Error::Tag(*t->readError, std::make_shared<BodyFailedDetail>()));
  }
  std::string text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OK && !t->headersDone) text = "no answer from server";
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  base::Error failed(text, std::make_shared<const TransferFailedDetail>(static_cast<int>(rc),
                                                                        static_cast<int>(osErrno)));
  finishWith(*t, refusedHere(rc) ? notMade(failed) : failed);
}

// Starts the next hop of a redirect; false when the transfer ended instead.
bool HttpEngine::Impl::followRedirect(Transfer& t) {
  if (t.requests >= settings_.maxRequests) {
    complete(t.id,
             base::Error("stopped after " + std::to_string(settings_.maxRequests) + " redirects"));
    return false;
  }
  auto next = resolveUrl(t.req.url, t.location);
  if (!next.ok()) {
    complete(t.id, notMade(base::Error("failed to parse Location header \"" + t.location +
                                       "\": " + next.error().Message())));
    return false;
  }
  if (t.status != 307 && t.status != 308) {
    t.req.method = "GET";
    if (t.req.body) t.req.body->OnReady(nullptr);
    t.req.body.reset();
  }
  // The key goes only to the first host (and its subdomains), and never in
  // clear text after the chain has started on https.
  if (urlPart(t.req.url, CURLUPART_SCHEME) == "https" &&
      urlPart(*next, CURLUPART_SCHEME) != "https") {
    t.sendAuth = false;
  }
  t.req.url = std::move(*next);
  if (!sameSite(hostOf(t.req.url), t.firstHost)) t.sendAuth = false;
  base::Status st = startHop(t);
  if (!st.ok()) {
    complete(t.id, t.ctx.cancelled() ? st.error() : notMade(st.error()));
    return false;
  }
  return true;
}

// Ends the transfer: with the answer when its final status and headers have
// arrived (the body may be cut short), else with `noAnswer`.
void HttpEngine::Impl::finishWith(Transfer& t, const base::Error& noAnswer) {
  if (t.easy) curl_multi_remove_handle(multi_, t.easy.get());
  if (t.headersDone && !(isRedirect(t.status) && !t.location.empty())) {
    complete(t.id, HttpResponse{t.status, std::move(t.body)});
  } else {
    complete(t.id, noAnswer);
  }
}

void HttpEngine::Impl::complete(uint64_t id, base::Result<HttpResponse> result) {
  auto it = active_.find(id);
  std::unique_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  if (t->easy) {
    curl_multi_remove_handle(multi_, t->easy.get());  // harmless when not added
    t->easy.reset();
  }
  // Unregister first: a cancellation or a body's call racing with the end
  // must not outlive us.
  t->onCancel.reset();
  if (t->req.body) t->req.body->OnReady(nullptr);
  inFlight_.fetch_sub(1);
  t->done(std::move(result));
}

size_t HttpEngine::Impl::onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer may have come before.
    auto sp = line.find(' ');
    t.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t.headersDone = false;
    t.bodyDeadline.reset();
    t.location.clear();
  } else if (trim(line).empty()) {
    if (t.status >= 200 && !t.headersDone) {
      t.headersDone = true;
      t.bodyDeadline = Transfer::Clock::now() + t.settings->answerBodyTime;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (base::EqualsIgnoreAsciiCase(trim(line.substr(0, colon)), "Location") &&
        t.location.empty()) {
      t.location = std::string(trim(line.substr(colon + 1)));
    }
  }
  return size * n;
}

size_t HttpEngine::Impl::onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view piece(data, size * n);
  if (t.status >= 200 && t.status <= 299) {
    // A success needs no more than a short body: past the limit the answer
    // ends here rather than hold the request (returning less ends it).
    const std::size_t limit = t.settings->successBodyLimit;
    const bool over = t.answerBytes + piece.size() > limit;
    t.answerBytes += piece.size();
    if (t.req.keepSuccessBody) KeepAnswerBody(t.body, piece, std::min(limit, kMaxAnswerBody));
    return over ? 0 : piece.size();
  }
  // Enough is kept: end the transfer rather than read an endless body.
  if (KeepAnswerBody(t.body, piece)) return 0;
  return piece.size();
}

size_t HttpEngine::Impl::onRead(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto got = t.req.body->Read(t.readOffset, buf, size * n);
  if (!got) {
    t.readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == RequestBody::kNotReady) {
    t.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  t.readOffset += *got;
  return *got;
}

int HttpEngine::Impl::onSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t.readOffset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

CURLcode HttpEngine::Impl::onSslContext(CURL*, void* sslCtx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return t.roots && t.roots->AttachTo(sslCtx) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

namespace {

class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    return bytes_.copy(buf, len, static_cast<std::size_t>(offset));
  }

 private:
  const std::string bytes_;
};

}  // namespace

std::shared_ptr<RequestBody> MemoryBody(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

base::Error NewHTTPError(int statusCode, std::string body) {
  std::string msg = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return base::Error(std::move(msg),
                     std::make_shared<const HTTPError>(statusCode, std::move(body)));
}

bool KeepAnswerBody(std::string& kept, std::string_view data, std::size_t cap) {
  const std::size_t room = kept.size() < cap ? cap - kept.size() : 0;
  kept.append(data.substr(0, room));
  return data.size() > room;
}

HttpEngine::HttpEngine(HttpEngineSettings settings) : impl_(std::make_unique<Impl>(settings)) {}

HttpEngine::~HttpEngine() = default;

void HttpEngine::Do(HttpRequest req, const async::CancelToken& ctx, Callback done) {
  auto t = std::make_unique<Transfer>();
  t->id = impl_->nextId();
  t->req = std::move(req);
  t->ctx = ctx;
  t->done = std::move(done);
  Impl* impl = impl_.get();
  uint64_t id = t->id;
  // Registered before the hand-over; when already cancelled this queues the
  // cancellation at once, and the engine ends the request as soon as it
  // takes it.
  t->onCancel =
      std::make_unique<async::OnCancel>(ctx.stop_token(), [impl, id] { impl->cancel(id); });
  impl_->submit(std::move(t));
}

std::size_t HttpEngine::InFlight() const { return impl_->inFlight(); }
uint64_t HttpEngine::Turns() const { return impl_->turns(); }
void HttpEngine::Wake() { impl_->wake(); }

}  // namespace tavo::upload
