#include "upload/upload_run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/intake.h"
#include "base/utf8.h"
#include "upload/mapping.h"
#include "upload/multipart.h"
#include "upload/quarantine.h"
#include "upload/record_body.h"

namespace tavo::upload {
namespace {

// Answers that say the API did not handle the record (a time-out, a limit, a
// gateway or a service that is down for a moment): tried again like a
// missing answer.
bool isTransient(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// How an upload ends. Each outcome writes its own record; a failed one also
// leaves a quarantine copy.
enum class Outcome {
  Uploaded,         // INFO "Upload finished"
  Empty,            // DEBUG "Skipping empty file"
  NotRegular,       // WARN "Skipping file that is not a regular file"
  Cancelled,        // INFO "Upload cancelled"
  CancelledInWait,  // INFO "Upload cancelled during backoff"
  Superseded,       // INFO "Upload superseded by a newer version"
  Refused,          // ERROR "Server rejected upload, no retry", then the copy
  GaveUp,           // ERROR "Failed to upload file after multiple retries", then the copy
};

}  // namespace

// The state of one upload, alive from its start until onDone has run.
class UploadRun : public std::enable_shared_from_this<UploadRun> {
 public:
  UploadRun(UploadRuns& runs, async::CancelToken ctx, std::string filePath, const Destination& dest,
            BodyKind kind, OnDone onDone)
      : runs_(runs),
        ctx_(std::move(ctx)),
        filePath_(std::move(filePath)),
        dest_(dest),
        kind_(kind),
        onDone_(std::move(onDone)) {}

  // The run now holds its path: it runs, and releases the path as it ends.
  void start() {
    holdsPath_ = true;
    runs_.post([self = shared_from_this()] { self->check(); });
  }

  // A newer version of the file waits: an attempt in flight ends as it
  // ends, a back-off wait ends now, and no further attempt or quarantine
  // copy follows.
  void supersede() {
    superseded_ = true;
    std::function<void(bool)> endWait;
    {
      std::lock_guard<std::mutex> lock(runs_.waitMu_);
      if (wait_) endWait = wait_->end;
    }
    if (endWait) endWait(false);
  }

  // Ends a run that never started because a newer version replaced it.
  void drop() { end(Outcome::Superseded); }

  const std::string& filePath() const { return filePath_; }

 private:
  void check();
  void attempt(int n);
  void send(base::Result<async::SlotLease> lease);
  void onResult(int n, const base::Status& st);
  void backoff(int n);
  void afterWait(int n, bool cancelled);
  void end(Outcome how);
  void record(Outcome how);

  UploadRuns& runs_;
  const async::CancelToken ctx_;
  const std::string filePath_;
  // The same for every file of a directory: borrowed, not copied.
  const Destination& dest_;
  const BodyKind kind_;
  OnDone onDone_;
  bool holdsPath_ = false;
  std::optional<base::Error> lastErr_;  // the latest failed attempt's error
  int attempt_ = 0;                     // the attempt waiting for or holding a wire slot
  std::atomic<bool> superseded_{false};
  // A back-off wait in progress: its timer, its cancellation registration
  // and the function that ends it (whichever comes first wins). Made only
  // while waiting, guarded by the runs' waitMu_: many uploads wait for a
  // slot, few are in back-off.
  struct Wait {
    std::shared_ptr<async::Timer> timer;
    std::unique_ptr<async::OnCancel> onCancel;
    std::function<void(bool)> end;
  };
  std::unique_ptr<Wait> wait_;
};

void UploadRun::check() {
  auto empty = isEmptyFile(filePath_);
  if (!empty.ok() && base::IsNotRegularFile(empty.error())) return end(Outcome::NotRegular);
  if (!empty.ok()) {
    runs_.log_.Warn("Failed to check file size, proceeding with upload",
                    {{"file", filePath_}, {"error", empty.error().Message()}});
  } else if (*empty) {
    return end(Outcome::Empty);
  }
  attempt(0);
}

void UploadRun::attempt(int n) {
  if (ctx_.cancelled()) return end(Outcome::Cancelled);
  if (superseded_) return end(Outcome::Superseded);
  attempt_ = n;
  // The body is built, and the file opened, only once the request can go on
  // the wire: a waiting upload holds nothing but this run.
  runs_.wireSlots_.Acquire(ctx_, [self = shared_from_this()](base::Result<async::SlotLease> lease) {
    self->runs_.post([self, lease = std::move(lease)]() mutable { self->send(std::move(lease)); });
  });
}

void UploadRun::send(base::Result<async::SlotLease> lease) {
  if (!lease) return onResult(attempt_, lease.error());  // cancelled while waiting
  if (superseded_) return end(Outcome::Superseded);      // the slot goes back with `lease`
  SendDone done = [self = shared_from_this(), lease = std::move(*lease)](base::Status st) mutable {
    // Free the slot before going on, so the next request starts at once.
    lease.reset();
    self->onResult(self->attempt_, st);
  };
  if (kind_ == BodyKind::PDFForm)
    return runs_.sendMultipart(ctx_, filePath_, dest_, std::move(done));
  runs_.sendJSONBody(ctx_, filePath_, dest_, std::move(done));
}

void UploadRun::onResult(int n, const base::Status& st) {
  if (st.ok()) return end(Outcome::Uploaded);
  lastErr_ = st.error();
  if (superseded_) return end(Outcome::Superseded);
  if (base::IsNotRegularFile(st.error())) return end(Outcome::NotRegular);
  const HTTPError* refused = st.error().As<HTTPError>();
  if (refused != nullptr && !isTransient(refused->StatusCode)) return end(Outcome::Refused);
  runs_.log_.Warn("Upload attempt failed",
                  {{"file", filePath_}, {"attempt", n + 1}, {"error", lastErr_->Message()}});
  backoff(n);
}

// Waits UploadInitialDelay * 2^n on a timer, ended early by cancellation.
// Whichever of the two comes first continues the upload on the executor.
void UploadRun::backoff(int n) {
  auto delay = runs_.settings_.UploadInitialDelay * (int64_t{1} << std::min(n, 30));
  auto won = std::make_shared<std::atomic<bool>>(false);
  auto end = [self = shared_from_this(), n, won](bool cancelled) {
    if (won->exchange(true)) return;
    self->runs_.post([self, n, cancelled] { self->afterWait(n, cancelled); });
  };
  auto wait = std::make_unique<Wait>();
  wait->end = end;
  std::lock_guard<std::mutex> lock(runs_.waitMu_);
  wait->timer = runs_.timers_.AfterFunc(delay, [end] { end(false); });
  // Runs at once when the token is already cancelled.
  wait->onCancel = std::make_unique<async::OnCancel>(ctx_.stop_token(), [end] { end(true); });
  // A newer version that arrived just before the wait began ends it at once.
  if (superseded_) wait->timer->Reset(async::Duration::zero());
  wait_ = std::move(wait);
}

void UploadRun::afterWait(int n, bool cancelled) {
  std::unique_ptr<Wait> wait;
  {
    std::lock_guard<std::mutex> lock(runs_.waitMu_);
    wait = std::move(wait_);
  }
  wait->timer->Stop();
  wait.reset();  // all three hold this run: drop them to end the cycle
  if (cancelled) return end(Outcome::CancelledInWait);
  if (superseded_) return end(Outcome::Superseded);
  if (n + 1 < runs_.settings_.MaxUploadRetries) return attempt(n + 1);
  end(Outcome::GaveUp);
}

// The one way out of a run: its record, the quarantine copy of a failed
// file, the path handed to the version waiting behind it, then onDone.
void UploadRun::end(Outcome how) {
  record(how);
  if (how == Outcome::Refused || how == Outcome::GaveUp) {
    const auto& now = runs_.settings_.Now;
    copyToQuarantine(runs_.quarantineDir_, filePath_,
                     now ? now() : std::chrono::system_clock::now(), runs_.log_, ctx_);
  }
  if (holdsPath_) runs_.release(filePath_);
  OnDone done = std::move(onDone_);
  if (done) done();
}

void UploadRun::record(Outcome how) {
  base::Logger& log = runs_.log_;
  const std::string& file = filePath_;
  switch (how) {
    case Outcome::Uploaded:
      return log.Info("Upload finished", {{"file", file}, {"status", "uploaded"}});
    case Outcome::Empty:
      return log.Debug("Skipping empty file", {{"file", file}});
    case Outcome::NotRegular:
      // The entry was swapped for a link, FIFO or the like: not read, not
      // retried, not copied.
      return base::LogSkippedNotRegular(log, file);
    case Outcome::Cancelled:
    case Outcome::CancelledInWait:
      return log.Info(
          how == Outcome::Cancelled ? "Upload cancelled" : "Upload cancelled during backoff",
          {{"file", file}, {"reason", ctx_.Err().Message()}, {"status", "cancelled"}});
    case Outcome::Superseded:
      return log.Info("Upload superseded by a newer version",
                      {{"file", file}, {"status", "cancelled"}});
    case Outcome::Refused: {
      const HTTPError& refused = *lastErr_->As<HTTPError>();
      return log.Error("Server rejected upload, no retry", {{"file", file},
                                                            {"http_status", refused.StatusCode},
                                                            {"body", refused.Body},
                                                            {"status", "failed"}});
    }
    case Outcome::GaveUp:
      return log.Error("Failed to upload file after multiple retries",
                       {{"file", file}, {"error", lastErr_->Message()}, {"status", "failed"}});
  }
}

// The uploads of each path: the one running and the newest waiting behind
// it. Only paths with an upload running have an entry.
struct UploadRuns::PathQueue {
  struct Entry {
    std::shared_ptr<UploadRun> running, waiting;
  };
  std::mutex mu;
  // Keyed by a view of the running upload's own path.
  std::unordered_map<std::string_view, Entry> paths;
};

UploadRuns::UploadRuns(std::string quarantineDir, async::Executor& executor,
                       async::TimerQueue& timers, base::Logger& log, UploaderSettings settings)
    : quarantineDir_(std::move(quarantineDir)),
      executor_(executor),
      timers_(timers),
      log_(log),
      settings_(std::move(settings)),
      paths_(std::make_unique<PathQueue>()),
      wireSlots_(settings_.MaxRequestsOnWire),
      recordBudget_(settings_.RecordBudget),
      engine_([this] {
        HttpEngineSettings s;
        s.connectTimeout = settings_.ConnectTimeout;
        s.stallTimeout = settings_.StallTimeout;
        s.answerBodyTime = settings_.AnswerBodyTime;
        return s;
      }()) {}

UploadRuns::~UploadRuns() = default;

void UploadRuns::post(std::function<void()> fn) {
  if (!executor_.Post(fn)) fn();
}

void UploadRuns::uploadWithRetry(const async::CancelToken& ctx, std::string filePath,
                                 const Destination& dest, BodyKind kind, OnDone onDone) {
  auto run =
      std::make_shared<UploadRun>(*this, ctx, std::move(filePath), dest, kind, std::move(onDone));
  std::shared_ptr<UploadRun> older, dropped;
  {
    std::lock_guard<std::mutex> lock(paths_->mu);
    auto [it, first] = paths_->paths.try_emplace(run->filePath());
    if (first) {
      it->second.running = run;
    } else {
      older = it->second.running;
      dropped = std::exchange(it->second.waiting, run);
    }
  }
  if (!older) return run->start();
  if (dropped) dropped->drop();
  older->supersede();
}

void UploadRuns::release(const std::string& filePath) {
  std::shared_ptr<UploadRun> next;
  {
    std::lock_guard<std::mutex> lock(paths_->mu);
    auto it = paths_->paths.find(filePath);
    if (it == paths_->paths.end()) return;
    next = std::move(it->second.waiting);
    if (next) {
      // The key views the ending upload's path: re-key to the next one's.
      auto node = paths_->paths.extract(it);
      node.key() = next->filePath();
      node.mapped().running = next;
      paths_->paths.insert(std::move(node));
    } else {
      paths_->paths.erase(it);
    }
  }
  if (next) next->start();
}

void UploadRuns::sendRequest(const async::CancelToken& ctx, const Destination& dest,
                             std::shared_ptr<RequestBody> body, const std::string& contentType,
                             SendDone done) {
  HttpRequest req{"PUT",
                  dest.url,
                  {{"Content-Type", contentType}, {"Authorization", "Bearer " + dest.key}},
                  std::move(body),
                  /*keepSuccessBody=*/false};
  // The answer arrives on the engine's thread; judge it on the executor.
  engine_.Do(std::move(req), ctx,
             [this, &dest, done = std::move(done)](base::Result<HttpResponse> r) mutable {
               post([this, &dest, done = std::move(done), r = std::move(r)]() mutable {
                 if (!r.ok()) return done(r.error());
                 long status = r->status;
                 if (status < 200 || status > 299) {
                   return done(NewHTTPError(static_cast<int>(status), std::move(r->body)));
                 }
                 log_.Info("File sent successfully", {{"url", dest.url}, {"http_status", status}});
                 done(base::Ok());
               });
             });
}

void UploadRuns::sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                              const Destination& dest, SendDone done) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return done(file.error());
  // A file over the limit is refused unread, so it takes none of the budget.
  const uint64_t cost = file->size() > MaxJSONRecordSize ? 0 : RecordCost(file->size());
  auto shared = std::make_shared<base::WatchedFile>(std::move(*file));
  auto build = [this, ctx, shared, &dest,
                done = std::move(done)](base::Result<async::SlotLease> hold) mutable {
    if (!hold.ok()) return done(hold.error());  // cancelled while waiting
    auto body = NewRecordBody(*shared, std::move(*hold), ctx);
    if (!body.ok()) return done(body.error());
    sendRequest(ctx, dest, std::move(*body), "application/json", std::move(done));
  };
  // The budget may be granted on the thread that frees it (the engine's):
  // the record is read and measured on the executor.
  recordBudget_.Acquire(ctx, cost, [this, build = std::move(build)](auto hold) mutable {
    post([build = std::move(build), hold = std::move(hold)]() mutable { build(std::move(hold)); });
  });
}

void UploadRuns::sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                               const Destination& dest, SendDone done) {
  auto form = buildMultipartBody(filePath);
  if (!form.ok()) return done(form.error());
  sendRequest(ctx, dest, std::move(form->body), form->contentType, std::move(done));
}

base::Result<bool> isEmptyFile(const std::string& path) {
  auto file = base::WatchedFile::Open(path);
  if (!file.ok()) return file.error();
  if (file->size() == 0) return true;
  // A record too large to read is not empty; its upload reports the size.
  if (base::AsciiLower(base::Extension(path)) != ".json" || file->size() > MaxJSONRecordSize) {
    return false;
  }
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

}  // namespace tavo::upload
