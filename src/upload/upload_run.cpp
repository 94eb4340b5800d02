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
#include "base/safe_dir.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "upload/backoffs.h"
#include "upload/mapping.h"
#include "upload/multipart.h"
#include "upload/quarantine.h"
#include "upload/read_ahead.h"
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

// How a back-off wait ends.
enum class WaitEnd {
  Due,         // the delay is over and the upload has a place again
  Cancelled,   // the token fired
  Superseded,  // a newer version of the file waits
};

void logRefused(base::Logger& log, const std::string& file, const HTTPError& refused) {
  log.Error("Server rejected upload, no retry", {{"file", file},
                                                 {"http_status", refused.StatusCode},
                                                 {"body", refused.Body},
                                                 {"status", "failed"}});
}

// The stages of a back-off wait.
enum WaitStage : int { Timing, Queued, Over };

}  // namespace

// What the path queue holds: an upload or a redelivery attempt of a path.
class UploadRuns::PathRun {
 public:
  virtual ~PathRun() = default;
  virtual const std::string& filePath() const = 0;
  // Now the path's running one: runs, and releases the path as it ends.
  virtual void start() = 0;
  // A newer version waits behind it: ends as soon as it can.
  virtual void supersede() = 0;
  // Replaced by a newer version before it started: ends without running.
  virtual void drop() = 0;
};

// The state of one upload, alive from its start until onDone has run.
class UploadRun : public UploadRuns::PathRun,
                  public BackoffWaiter,
                  public std::enable_shared_from_this<UploadRun> {
 public:
  UploadRun(UploadRuns& runs, async::CancelToken ctx, std::string filePath, const Destination& dest,
            BodyKind kind, OnDone onDone, Places* places)
      : runs_(runs),
        ctx_(std::move(ctx)),
        filePath_(std::move(filePath)),
        dest_(dest),
        kind_(kind),
        onDone_(std::move(onDone)),
        places_(places),
        holdsPlace_(places != nullptr) {}

  // The run now holds its path: it runs, and releases the path as it ends.
  void start() override {
    holdsPath_ = true;
    runs_.post([self = shared_from_this()] { self->check(); });
  }

  // A newer version of the file waits: an attempt in flight ends as it
  // ends, a back-off wait ends now, and no further attempt or quarantine
  // copy follows.
  void supersede() override {
    superseded_ = true;
    endWait(WaitEnd::Superseded);
  }

  // Ends a run that never started because a newer version replaced it.
  void drop() override { end(Outcome::Superseded); }

  const std::string& filePath() const override { return filePath_; }

  std::stop_token waitToken() const override { return ctx_.stop_token(); }
  // The back-off delay is over: asks for a place again, or goes on at once
  // after the last attempt or without places.
  void waitDue() override;
  void waitCancelled() override { endWait(WaitEnd::Cancelled); }

 private:
  void check();
  void attempt(int n);
  void send(base::Result<async::SlotLease> lease);
  void onResult(int n, const base::Status& st);
  void backoff(int n);
  // Ends the back-off wait `how`, unless it has ended already.
  void endWait(WaitEnd how);
  void afterWait(WaitEnd how);
  void givePlaceBack();
  void end(Outcome how);
  void record(Outcome how);
  UploadEnd endOf(Outcome how) const;

  UploadRuns& runs_;
  const async::CancelToken ctx_;
  const std::string filePath_;
  // The same for every file of a directory: borrowed, not copied.
  const Destination& dest_;
  const BodyKind kind_;
  OnDone onDone_;
  Places* const places_;  // null: not bound
  bool holdsPlace_;
  bool holdsPath_ = false;
  // The latest failed attempt's error, kept small: many uploads may wait.
  std::string lastError_;
  bool lastNoAnswer_ = false;
  std::unique_ptr<HTTPError> refusal_;  // the final refusal, when refused
  bool toldNoAnswer_ = false;           // the watch knows of a failure without answer
  std::optional<std::chrono::system_clock::time_point> copiedAt_;
  int attempt_ = 0;  // the attempt waiting for or holding a wire slot
  std::atomic<bool> superseded_{false};
  // The back-off wait: its stage (WaitStage: Timing in the Backoffs,
  // Queued for a place, Over) and the attempt it follows.
  std::atomic<int> waitStage_{Over};
  int waitN_ = 0;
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
  lastError_ = st.error().Message();
  lastNoAnswer_ = IsNoAnswer(st.error());
  if (superseded_) return end(Outcome::Superseded);
  if (base::IsNotRegularFile(st.error())) return end(Outcome::NotRegular);
  const HTTPError* refused = st.error().As<HTTPError>();
  if (refused != nullptr && !isTransient(refused->StatusCode)) {
    refusal_ = std::make_unique<HTTPError>(*refused);
    return end(Outcome::Refused);
  }
  if (runs_.watch_ != nullptr && !toldNoAnswer_ && lastNoAnswer_) {
    // Written down before the wait, so that a stop or a power cut during
    // the back-off does not lose the record.
    toldNoAnswer_ = true;
    runs_.watch_->NoAnswer(filePath_, kind_);
  }
  runs_.log_.Warn("Upload attempt failed",
                  {{"file", filePath_}, {"attempt", n + 1}, {"error", lastError_}});
  backoff(n);
}

void UploadRun::givePlaceBack() {
  if (!holdsPlace_) return;
  holdsPlace_ = false;
  places_->Leave();
}

// The one way out of a run: its record, the quarantine copy of a failed
// file, the path handed to the version waiting behind it, then onDone.
void UploadRun::end(Outcome how) {
  record(how);
  if (how == Outcome::Refused || how == Outcome::GaveUp) {
    const auto& now = runs_.settings_.Now;
    const auto at = now ? now() : std::chrono::system_clock::now();
    if (copyToQuarantine(runs_.quarantineDir_, filePath_, at, runs_.log_, ctx_)) copiedAt_ = at;
  }
  if (runs_.watch_ != nullptr) runs_.watch_->Ended(filePath_, kind_, endOf(how), copiedAt_);
  givePlaceBack();
  if (holdsPath_) runs_.release(filePath_);
  OnDone done = std::move(onDone_);
  if (done) done();
}

UploadEnd UploadRun::endOf(Outcome how) const {
  switch (how) {
    case Outcome::Uploaded:
      return UploadEnd::Uploaded;
    case Outcome::Empty:
    case Outcome::NotRegular:
      return UploadEnd::Skipped;
    case Outcome::Cancelled:
    case Outcome::CancelledInWait:
      return UploadEnd::Cancelled;
    case Outcome::Superseded:
      return UploadEnd::Superseded;
    case Outcome::Refused:
      return UploadEnd::Refused;
    case Outcome::GaveUp:
      break;
  }
  return lastNoAnswer_ ? UploadEnd::NoAnswer : UploadEnd::Failed;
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
    case Outcome::Refused:
      return logRefused(log, file, *refusal_);
    case Outcome::GaveUp:
      return log.Error("Failed to upload file after multiple retries",
                       {{"file", file}, {"error", lastError_}, {"status", "failed"}});
  }
}

// Waits UploadInitialDelay * 2^n in the runs' Backoffs, then for a place
// among the uploads in progress; cancellation or a newer version ends
// either wait at once. Whichever comes first continues the upload on the
// executor. The wait holds no place: uploads started after this one go
// ahead meanwhile.
void UploadRun::backoff(int n) {
  givePlaceBack();
  waitN_ = n;
  waitStage_ = Timing;
  auto self = shared_from_this();
  runs_.backoffs_->add(self, n,
                       runs_.settings_.UploadInitialDelay * (int64_t{1} << std::min(n, 30)));
  // A newer version, or the token, that came just before the wait began.
  if (superseded_) endWait(WaitEnd::Superseded);
  if (ctx_.cancelled()) endWait(WaitEnd::Cancelled);
}

void UploadRun::endWait(WaitEnd how) {
  int from = waitStage_.load();
  while ((from == Timing || from == Queued) && !waitStage_.compare_exchange_weak(from, Over)) {
  }
  if (from != Timing && from != Queued) return;
  if (from == Timing) runs_.backoffs_->left();
  runs_.post([self = shared_from_this(), how] { self->afterWait(how); });
}

void UploadRun::waitDue() {
  // No place is needed for the quarantine copy after the last attempt.
  if (waitN_ + 1 >= runs_.settings_.MaxUploadRetries || places_ == nullptr) {
    return endWait(WaitEnd::Due);
  }
  int timing = Timing;
  if (!waitStage_.compare_exchange_strong(timing, Queued)) return;
  runs_.backoffs_->left();
  runs_.backoffs_->queue(shared_from_this());
  // The places hold the run weakly, so that one that ended meanwhile is
  // gone at once.
  places_->Rejoin([weak = weak_from_this()] {
    auto run = weak.lock();
    int queued = Queued;
    if (!run || !run->waitStage_.compare_exchange_strong(queued, Over)) return false;
    run->holdsPlace_ = true;
    run->runs_.post([run] { run->afterWait(WaitEnd::Due); });
    return true;
  });
}

void UploadRun::afterWait(WaitEnd how) {
  runs_.backoffs_->forget(this);
  if (how == WaitEnd::Cancelled) return end(Outcome::CancelledInWait);
  if (superseded_) return end(Outcome::Superseded);
  if (waitN_ + 1 < runs_.settings_.MaxUploadRetries) return attempt(waitN_ + 1);
  end(Outcome::GaveUp);
}

// One attempt to send a failed version again (see UploadRuns::redeliver).
class RedeliveryRun : public UploadRuns::PathRun,
                      public std::enable_shared_from_this<RedeliveryRun> {
 public:
  RedeliveryRun(UploadRuns& runs, async::CancelToken ctx, RedeliveryRequest req,
                const Destination& dest, std::function<void(RedeliveryResult)> done)
      : runs_(runs),
        ctx_(std::move(ctx)),
        req_(std::move(req)),
        dest_(dest),
        done_(std::move(done)) {}

  const std::string& filePath() const override { return req_.filePath; }
  void start() override {
    holdsPath_ = true;
    runs_.post([self = shared_from_this()] { self->findBytes(); });
  }
  // Its one attempt ends as it ends; none follows.
  void supersede() override { superseded_ = true; }
  void drop() override { finish({RedeliveryEnd::Superseded}); }

 private:
  void findBytes();
  // Whether `file` holds the failed bytes (set by findBytes on a failure).
  bool holdsFailedBytes(const base::WatchedFile& file);
  void send(base::Result<async::SlotLease> lease);
  void onResult(const base::Status& st);
  void finish(RedeliveryResult result);

  UploadRuns& runs_;
  const async::CancelToken ctx_;
  const RedeliveryRequest req_;
  const Destination& dest_;
  std::function<void(RedeliveryResult)> done_;
  bool holdsPath_ = false;
  std::atomic<bool> superseded_{false};
  std::optional<base::WatchedFile> source_;
  std::optional<RedeliveryResult> failed_;
};

bool RedeliveryRun::holdsFailedBytes(const base::WatchedFile& file) {
  auto digest = base::DataDigest(file, ctx_.stop_token());
  if (!digest.ok() && base::IsCancelled(digest.error())) failed_ = {RedeliveryEnd::Cancelled};
  return digest.ok() && *digest == req_.digest;
}

void RedeliveryRun::findBytes() {
  if (ctx_.cancelled()) return finish({RedeliveryEnd::Cancelled});
  if (superseded_) return finish({RedeliveryEnd::Superseded});
  // The original, walked safely like every watched file; it was written
  // again when it holds other bytes (that version has its own upload).
  if (auto original = base::WatchedFile::Open(req_.filePath); original.ok()) {
    if (!holdsFailedBytes(*original) && (failed_ || !req_.sendNewer)) {
      return finish(failed_.value_or(RedeliveryResult{RedeliveryEnd::Superseded}));
    }
    source_ = std::move(*original);
  } else if (!req_.copyPath.empty()) {
    // Gone: the quarantine copy, when it still holds those bytes.
    auto copy = base::WatchedFile::Open(req_.copyPath);
    if (copy.ok() && holdsFailedBytes(*copy)) source_ = std::move(*copy);
  }
  if (failed_) return finish(*failed_);
  if (!source_) return finish({RedeliveryEnd::Gone});
  runs_.wireSlots_.Acquire(ctx_, [self = shared_from_this()](base::Result<async::SlotLease> lease) {
    self->runs_.post([self, lease = std::move(lease)]() mutable { self->send(std::move(lease)); });
  });
}

void RedeliveryRun::send(base::Result<async::SlotLease> lease) {
  if (!lease) return finish({RedeliveryEnd::Cancelled});
  if (superseded_) return finish({RedeliveryEnd::Superseded});
  SendDone done = [self = shared_from_this(), lease = std::move(*lease)](base::Status st) mutable {
    lease.reset();
    self->onResult(st);
  };
  if (req_.kind == BodyKind::PDFForm) {
    return runs_.sendForm(ctx_, std::move(*source_), req_.filePath, dest_, std::move(done));
  }
  runs_.sendRecord(ctx_, std::make_shared<base::WatchedFile>(std::move(*source_)), dest_,
                   std::move(done));
}

void RedeliveryRun::onResult(const base::Status& st) {
  if (st.ok()) return finish({RedeliveryEnd::Sent});
  const HTTPError* refused = st.error().As<HTTPError>();
  if (refused == nullptr || isTransient(refused->StatusCode)) {
    if (ctx_.cancelled()) return finish({RedeliveryEnd::Cancelled});
    return finish({RedeliveryEnd::NoAnswer, 0, st.error().Message()});
  }
  // A refusal ends it as any refusal: the record, and a copy for the
  // operator when there is none yet.
  logRefused(runs_.log_, req_.filePath, *refused);
  if (req_.copyPath.empty()) {
    const auto& now = runs_.settings_.Now;
    copyToQuarantine(runs_.quarantineDir_, req_.filePath,
                     now ? now() : std::chrono::system_clock::now(), runs_.log_, ctx_);
  }
  finish({RedeliveryEnd::Refused, refused->StatusCode});
}

void RedeliveryRun::finish(RedeliveryResult result) {
  if (holdsPath_) runs_.release(req_.filePath);
  auto done = std::move(done_);
  if (done) done(std::move(result));
}

// The uploads of each path: the one running and the newest waiting behind
// it. Only paths with an upload running have an entry.
struct UploadRuns::PathQueue {
  struct Entry {
    std::shared_ptr<PathRun> running, waiting;
  };
  std::mutex mu;
  // Keyed by a view of the running upload's own path.
  std::unordered_map<std::string_view, Entry> paths;
};

UploadRuns::UploadRuns(std::string quarantineDir, async::Executor& executor,
                       async::TimerQueue& timers, base::Logger& log, UploaderSettings settings)
    : quarantineDir_(std::move(quarantineDir)),
      executor_(executor),
      log_(log),
      settings_(std::move(settings)),
      paths_(std::make_unique<PathQueue>()),
      backoffs_(std::make_shared<Backoffs>(timers)),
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
                                 const Destination& dest, BodyKind kind, OnDone onDone,
                                 Places* places) {
  auto run = std::make_shared<UploadRun>(*this, ctx, std::move(filePath), dest, kind,
                                         std::move(onDone), places);
  enqueue(run, /*onlyIfIdle=*/false);
}

void UploadRuns::redeliver(const async::CancelToken& ctx, RedeliveryRequest req,
                           const Destination& dest, std::function<void(RedeliveryResult)> done) {
  auto run = std::make_shared<RedeliveryRun>(*this, ctx, std::move(req), dest, std::move(done));
  // An upload of the path under way sends a newer version, or the same.
  if (!enqueue(run, /*onlyIfIdle=*/true)) {
    post([run] { run->drop(); });
  }
}

bool UploadRuns::enqueue(const std::shared_ptr<PathRun>& run, bool onlyIfIdle) {
  std::shared_ptr<PathRun> older, dropped;
  {
    std::lock_guard<std::mutex> lock(paths_->mu);
    auto it = paths_->paths.find(run->filePath());
    if (it == paths_->paths.end()) {
      paths_->paths.emplace(run->filePath(), PathQueue::Entry{run, nullptr});
    } else if (onlyIfIdle) {
      return false;
    } else {
      older = it->second.running;
      dropped = std::exchange(it->second.waiting, run);
    }
  }
  if (!older) {
    run->start();
    return true;
  }
  if (dropped) dropped->drop();
  older->supersede();
  return true;
}

void UploadRuns::release(const std::string& filePath) {
  std::shared_ptr<PathRun> next;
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

void UploadRuns::countAnswer(const base::Result<HttpResponse>& r, const async::CancelToken& ctx) {
  const auto now = settings_.Now ? settings_.Now() : std::chrono::system_clock::now();
  // A gateway's 502, 503 or 504 says that the API behind it is away.
  if (r.ok() && (r->status < 502 || r->status > 504)) {
    stats_.Answered(r->status >= 200 && r->status <= 299, now);
  } else if (!ctx.cancelled()) {
    stats_.NoAnswer(now);
  }
}

void UploadRuns::sendRequest(const async::CancelToken& ctx, const Destination& dest,
                             std::shared_ptr<RequestBody> body, const std::string& contentType,
                             SendDone done) {
  // The body is made on the executor: however long a record takes to
  // encode or a file to read, the engine's thread only copies it out.
  HttpRequest req{"PUT",
                  dest.url,
                  {{"Content-Type", contentType}, {"Authorization", "Bearer " + dest.key}},
                  ReadAhead(std::move(body), executor_, readAheads_),
                  /*keepSuccessBody=*/false};
  // The answer arrives on the engine's thread; judge it on the executor.
  engine_.Do(std::move(req), ctx,
             [this, ctx, &dest, done = std::move(done)](base::Result<HttpResponse> r) mutable {
               post([this, ctx, &dest, done = std::move(done), r = std::move(r)]() mutable {
                 countAnswer(r, ctx);
                 if (!r.ok()) {
                   return done(base::Error::Tag(r.error(), std::make_shared<NoAnswerDetail>()));
                 }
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
  sendRecord(ctx, std::make_shared<base::WatchedFile>(std::move(*file)), dest, std::move(done));
}

void UploadRuns::sendRecord(const async::CancelToken& ctx,
                            std::shared_ptr<base::WatchedFile> shared, const Destination& dest,
                            SendDone done) {
  // A file over the limit is refused unread, so it takes none of the budget.
  const uint64_t cost = shared->size() > MaxJSONRecordSize ? 0 : RecordCost(shared->size());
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
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return done(file.error());
  sendForm(ctx, std::move(*file), filePath, dest, std::move(done));
}

void UploadRuns::sendForm(const async::CancelToken& ctx, base::WatchedFile file,
                          const std::string& filePath, const Destination& dest, SendDone done) {
  auto form = buildMultipartBody(std::move(file), filePath);
  if (!form.ok()) return done(form.error());
  sendRequest(ctx, dest, std::move(form->body), form->contentType, std::move(done));
}

bool IsNoAnswer(const base::Error& err) {
  if (const HTTPError* answer = err.As<HTTPError>()) return isTransient(answer->StatusCode);
  return err.Is<NoAnswerDetail>();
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
