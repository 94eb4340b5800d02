#include "upload/uploader.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/intake.h"
#include "base/safe_dir.h"
#include "base/utf8.h"
#include "upload/mapping.h"

namespace tavo::upload {
namespace {

using base::Attr;

// Answers that say the API did not handle the record (a time-out, a limit, a
// gateway or a service that is down for a moment): tried again like a
// missing answer.
bool isTransient(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

// The state of one upload, alive from its start until onDone has run.
class UploadRun : public std::enable_shared_from_this<UploadRun> {
 public:
  UploadRun(Uploader& u, async::CancelToken ctx, std::string filePath, std::string targetUrl,
            std::string apiKey, Sender send, OnDone onDone)
      : u_(u),
        ctx_(std::move(ctx)),
        filePath_(std::move(filePath)),
        targetUrl_(u.intern(std::move(targetUrl))),
        apiKey_(u.intern(std::move(apiKey))),
        send_(std::move(send)),
        onDone_(std::move(onDone)) {}

  void start() {
    post([self = shared_from_this()] { self->check(); });
  }

  // A newer version of the file waits: an attempt in flight ends as it
  // ends, a back-off wait ends now, and no further attempt or quarantine
  // copy follows.
  void supersede() {
    superseded_ = true;
    std::function<void(bool)> endWait;
    {
      std::lock_guard<std::mutex> lock(u_.waitMu());
      if (wait_) endWait = wait_->end;
    }
    if (endWait) endWait(false);
  }

  const std::string& filePath() const { return filePath_; }

  // Ends an upload that never started because a newer version replaced it.
  void dropUnstarted() { endSuperseded(); }

 private:
  void post(std::function<void()> fn) {
    if (!u_.executor().Post(fn)) fn();
  }
  void check();
  void attempt(int n);
  void send(base::Result<async::SlotLease> lease);
  void onResult(int n, const base::Status& st);
  void backoff(int n);
  void afterWait(int n, bool cancelled);
  void giveUp();
  void supersededEnd() {
    u_.uploadEnded(filePath_);
    endSuperseded();
  }
  void finish() {
    u_.uploadEnded(filePath_);
    callDone();
  }
  void endSuperseded() {
    u_.log().Info("Upload superseded by a newer version",
                  {{"file", filePath_}, {"status", "cancelled"}});
    callDone();
  }
  void callDone() {
    OnDone done = std::move(onDone_);
    if (done) done();
  }
  // The entry was swapped for a link, FIFO or the like: not read, not
  // retried, not copied.
  void skipNotRegular() {
    base::LogSkippedNotRegular(u_.log(), filePath_);
    finish();
  }

  Uploader& u_;
  const async::CancelToken ctx_;
  const std::string filePath_;
  // The same two texts for every file of a directory: shared, not copied.
  const std::shared_ptr<const std::string> targetUrl_, apiKey_;
  const Sender send_;
  OnDone onDone_;
  std::string lastErr_;  // the latest failed attempt's error text
  int attempt_ = 0;  // the attempt waiting for or holding a wire slot
  std::atomic<bool> superseded_{false};
  // A back-off wait in progress: its timer, its cancellation registration
  // and the function that ends it (whichever comes first wins). Made only
  // while waiting, guarded by the uploader's waitMu(): many uploads wait
  // for a slot, few are in back-off.
  struct Wait {
    std::shared_ptr<async::Timer> timer;
    std::unique_ptr<async::OnCancel> onCancel;
    std::function<void(bool)> end;
  };
  std::unique_ptr<Wait> wait_;
};

void UploadRun::check() {
  auto empty = isEmptyFile(filePath_);
  if (!empty.ok() && base::IsNotRegularFile(empty.error())) return skipNotRegular();
  if (!empty.ok()) {
    u_.log().Warn("Failed to check file size, proceeding with upload",
                  {{"file", filePath_}, {"error", empty.error().Message()}});
  } else if (*empty) {
    u_.log().Debug("Skipping empty file", {{"file", filePath_}});
    return finish();
  }
  attempt(0);
}

void UploadRun::attempt(int n) {
  if (ctx_.cancelled()) {
    u_.log().Info("Upload cancelled",
                  {{"file", filePath_}, {"reason", ctx_.Err().Message()}, {"status", "cancelled"}});
    return finish();
  }
  if (superseded_) return supersededEnd();
  attempt_ = n;
  // The body is built, and the file opened, only once the request can go on
  // the wire: a waiting upload holds nothing but this run.
  u_.wireSlots().Acquire(ctx_, [self = shared_from_this()](base::Result<async::SlotLease> lease) {
    self->post([self, lease = std::move(lease)]() mutable { self->send(std::move(lease)); });
  });
}

void UploadRun::send(base::Result<async::SlotLease> lease) {
  if (!lease) return onResult(attempt_, lease.error());  // cancelled while waiting
  if (superseded_) return supersededEnd();  // the slot goes back with `lease`
  send_(ctx_, filePath_, *targetUrl_, *apiKey_,
        [self = shared_from_this(), lease = std::move(*lease)](base::Status st) mutable {
          // Free the slot before going on, so the next request starts at once.
          lease.reset();
          self->onResult(self->attempt_, st);
        });
}

void UploadRun::onResult(int n, const base::Status& st) {
  if (st.ok()) {
    u_.log().Info("Upload finished", {{"file", filePath_}, {"status", "uploaded"}});
    return finish();
  }
  lastErr_ = st.error().Message();
  if (superseded_) return supersededEnd();
  if (base::IsNotRegularFile(st.error())) return skipNotRegular();
  const HTTPError* refused = st.error().As<HTTPError>();
  if (refused != nullptr && !isTransient(refused->StatusCode)) {
    u_.log().Error("Server rejected upload, no retry", {{"file", filePath_},
                                                        {"http_status", refused->StatusCode},
                                                        {"body", refused->Body},
                                                        {"status", "failed"}});
    u_.copyToQuarantine(filePath_, ctx_);
    return finish();
  }
  u_.log().Warn("Upload attempt failed",
                {{"file", filePath_}, {"attempt", n + 1}, {"error", lastErr_}});
  backoff(n);
}

// Waits UploadInitialDelay * 2^n on a timer, ended early by cancellation.
// Whichever of the two comes first continues the upload on the executor.
void UploadRun::backoff(int n) {
  auto delay = u_.settings().UploadInitialDelay * (int64_t{1} << std::min(n, 30));
  auto won = std::make_shared<std::atomic<bool>>(false);
  auto end = [self = shared_from_this(), n, won](bool cancelled) {
    if (won->exchange(true)) return;
    self->post([self, n, cancelled] { self->afterWait(n, cancelled); });
  };
  auto wait = std::make_unique<Wait>();
  wait->end = end;
  std::lock_guard<std::mutex> lock(u_.waitMu());
  wait->timer = u_.timers().AfterFunc(delay, [end] { end(false); });
  // Runs at once when the token is already cancelled.
  wait->onCancel = std::make_unique<async::OnCancel>(ctx_.stop_token(), [end] { end(true); });
  // A newer version that arrived just before the wait began ends it at once.
  if (superseded_) wait->timer->Reset(async::Duration::zero());
  wait_ = std::move(wait);
}

void UploadRun::afterWait(int n, bool cancelled) {
  std::unique_ptr<Wait> wait;
  {
    std::lock_guard<std::mutex> lock(u_.waitMu());
    wait = std::move(wait_);
  }
  wait->timer->Stop();
  wait.reset();  // all three hold this run: drop them to end the cycle
  if (cancelled) {
    u_.log().Info("Upload cancelled during backoff",
                  {{"file", filePath_}, {"reason", ctx_.Err().Message()}, {"status", "cancelled"}});
    return finish();
  }
  if (superseded_) return supersededEnd();
  if (n + 1 < u_.settings().MaxUploadRetries) return attempt(n + 1);
  giveUp();
}

void UploadRun::giveUp() {
  u_.log().Error("Failed to upload file after multiple retries",
                 {{"file", filePath_}, {"error", lastErr_}, {"status", "failed"}});
  u_.copyToQuarantine(filePath_, ctx_);
  finish();
}

Uploader::Uploader(std::string quarantineDir, async::Executor& executor, async::TimerQueue& timers,
                   base::Logger& log, UploaderSettings settings)
    : quarantineDir_(std::move(quarantineDir)),
      executor_(executor),
      timers_(timers),
      log_(log),
      settings_(std::move(settings)),
      queue_(std::make_unique<PathQueue>()),
      wireSlots_(settings_.MaxRequestsOnWire),
      recordBudget_(settings_.RecordBudget),
      engine_([this] {
        HttpEngineSettings s;
        s.connectTimeout = settings_.ConnectTimeout;
        s.stallTimeout = settings_.StallTimeout;
        s.maxConnections = settings_.MaxRequestsOnWire;
        return s;
      }()) {}

void Uploader::UploadJSON(const async::CancelToken& ctx, std::string filePath,
                          std::string targetUrl, std::string apiKey, OnDone onDone) {
  Sender send = [this](const async::CancelToken& c, const std::string& f, const std::string& t,
                       const std::string& k,
                       SendDone d) { sendJSONBody(c, f, t, k, std::move(d)); };
  uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey),
                  std::move(send), std::move(onDone));
}

void Uploader::UploadPDF(const async::CancelToken& ctx, std::string filePath, std::string targetUrl,
                         std::string apiKey, OnDone onDone) {
  Sender send = [this](const async::CancelToken& c, const std::string& f, const std::string& t,
                       const std::string& k,
                       SendDone d) { sendMultipart(c, f, t, k, std::move(d)); };
  uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey),
                  std::move(send), std::move(onDone));
}

// The uploads of each path: the one running and the newest waiting behind
// it. Only paths with an upload running have an entry.
struct Uploader::PathQueue {
  struct Entry {
    std::shared_ptr<UploadRun> running, waiting;
  };
  std::mutex mu;
  // Keyed by a view of the running upload's own path.
  std::unordered_map<std::string_view, Entry> paths;
  // Texts shared by many uploads (endpoint, key): a handful in all.
  std::mutex internMu;
  std::vector<std::shared_ptr<const std::string>> interned;
};

std::shared_ptr<const std::string> Uploader::intern(std::string text) {
  std::lock_guard<std::mutex> lock(queue_->internMu);
  for (const auto& t : queue_->interned) {
    if (*t == text) return t;
  }
  // Bounded: a caller passing ever new texts must not grow this forever.
  if (queue_->interned.size() >= 16) queue_->interned.erase(queue_->interned.begin());
  queue_->interned.push_back(std::make_shared<const std::string>(std::move(text)));
  return queue_->interned.back();
}

Uploader::~Uploader() = default;

void Uploader::uploadWithRetry(const async::CancelToken& ctx, std::string filePath,
                               std::string targetUrl, std::string apiKey, Sender send,
                               OnDone onDone) {
  auto run = std::make_shared<UploadRun>(*this, ctx, std::move(filePath), std::move(targetUrl),
                                         std::move(apiKey), std::move(send), std::move(onDone));
  std::shared_ptr<UploadRun> older, dropped;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    auto [it, first] = queue_->paths.try_emplace(run->filePath());
    if (first) {
      it->second.running = run;
    } else {
      older = it->second.running;
      dropped = std::exchange(it->second.waiting, run);
    }
  }
  if (!older) return run->start();
  if (dropped) dropped->dropUnstarted();
  older->supersede();
}

void Uploader::uploadEnded(const std::string& filePath) {
  std::shared_ptr<UploadRun> next;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    auto it = queue_->paths.find(filePath);
    if (it == queue_->paths.end()) return;
    next = std::move(it->second.waiting);
    if (next) {
      // The key views the ending upload's path: re-key to the next one's.
      auto node = queue_->paths.extract(it);
      node.key() = next->filePath();
      node.mapped().running = next;
      queue_->paths.insert(std::move(node));
    } else {
      queue_->paths.erase(it);
    }
  }
  if (next) next->start();
}

void Uploader::copyToQuarantine(const std::string& filePath, const async::CancelToken& ctx) {
  if (quarantineDir_.empty()) {
    log_.Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  auto now = settings_.Now ? settings_.Now() : std::chrono::system_clock::now();
  const std::string name = quarantineName(filePath, now);
  std::string destPath = base::CleanPath(quarantineDir_ + "/" + name);
  auto copyFailed = [&](const base::Error& err) {
    std::string error = base::IsCancelled(err) ? ctx.Err().Message() : err.Message();
    log_.Error("Failed to copy file to quarantine",
               {{"file", filePath}, {"dest", destPath}, {"error", error}});
  };
  // Walked anew for every copy: see the header.
  auto dir = base::OpenDirNoForeignLinks(quarantineDir_, base::MissingDirs::Create);
  if (!dir.ok() && base::IsForeignLink(dir.error())) return copyFailed(dir.error());
  if (!dir.ok()) {
    log_.Error("Failed to create quarantine directory",
               {{"dir", quarantineDir_}, {"error", dir.error().Message()}});
    return;
  }
  auto src = base::WatchedFile::Open(filePath);
  if (!src.ok() && base::IsNotRegularFile(src.error())) {
    base::LogSkippedNotRegular(log_, filePath);
    return;
  }
  if (!src.ok()) return copyFailed(src.error());
  // The copy is never readable by more users than the record itself.
  base::Status st = base::CopyToNewFile(*src, base::NewFileAt{dir->get(), name, destPath},
                                        0644 & src->permissions(), ctx.stop_token());
  if (!st.ok()) return copyFailed(st.error());
  log_.Info("Copied failed file to quarantine",
            {{"file", filePath}, {"dest", destPath}, {"status", "failed_quarantined_copy"}});
}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, async::Executor& executor,
                                      async::TimerQueue& timers, base::Logger& log,
                                      UploaderSettings settings) {
  return std::make_unique<Uploader>(std::move(quarantineDir), executor, timers, log,
                                    std::move(settings));
}

base::Result<bool> isEmptyFile(const std::string& path) {
  auto file = base::WatchedFile::Open(path);
  if (!file.ok()) return file.error();
  if (file->size() == 0) return true;
  std::string ext(base::Extension(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A record too large to read is not empty; its upload reports the size.
  if (ext != ".json" || file->size() > MaxJSONRecordSize) return false;
  // Only white space around at most four characters can be empty, so the
  // file is scanned with what is left after trimming, never held whole.
  // Up to three bytes of a white-space character cut at a block's edge may
  // wait at either end for the rest.
  constexpr size_t kMostKept = 4 + 2 * 3;
  std::string kept;
  char buf[16 * 1024];
  for (uint64_t offset = 0;;) {
    auto n = file->ReadAt(offset, buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    offset += *n;
    kept.append(buf, *n);
    kept = std::string(base::TrimSpace(kept));
    if (kept.size() > kMostKept) return false;
  }
  const std::string_view t = kept;
  return t.empty() || t == "{}" || t == "[]" || t == "\"\"" || t == "null";
}

std::string quarantineName(std::string_view filePath, std::chrono::system_clock::time_point t) {
  std::string_view name = base::BaseName(filePath);
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "_" + stamp + std::string(ext);
}

}  // namespace tavo::upload
