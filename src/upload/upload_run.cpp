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
#include "upload/backoffs.h"
#include "upload/mapping.h"
#include "upload/quarantine.h"

namespace tavo::upload {
namespace {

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
  KeyRefused,       // WARN "Upload attempt failed", then the copy; it waits for redelivery
  GaveUp,           // ERROR "Failed to upload file after multiple retries", then the copy
};

// How a back-off wait ends.
enum class WaitEnd {
  Due,         // the delay is over and the upload has a place again
  Cancelled,   // the token fired
  Superseded,  // a newer version of the file waits
};

// The stages of a back-off wait.
enum WaitStage : int { Timing, Queued, Over };

}  // namespace

// The state of one upload, alive from its start until onDone has run.
class UploadRun : public PathRun,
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
        holdsPlace_(places != nullptr),
        id_(runs_.nextUpload_++) {}

  // The run now holds its path: it runs, and releases the path as it ends.
  void start() override {
    holdsPath_ = true;
    runs_.requests_.post([self = shared_from_this()] { self->check(); });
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
  void tellNoAnswer();
  // Ends the back-off wait `how`, unless it has ended already.
  void endWait(WaitEnd how);
  void afterWait(WaitEnd how);
  void givePlaceBack();
  void end(Outcome how);
  void ended(UploadEnd how);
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
  const uint64_t id_;  // as the watch knows it
  bool holdsPath_ = false;
  // The latest failed attempt's error, kept small: many uploads may wait.
  std::string lastError_;
  bool lastNoAnswer_ = false;
  std::unique_ptr<HTTPError> refusal_;    // the final refusal, when refused
  bool toldNoAnswer_ = false;             // the watch knows of a failure without answer
  std::optional<QuarantineCopy> copy_;    // made, or found there already
  Outcome copiedFrom_ = Outcome::GaveUp;  // the end that the copy follows
  int attempt_ = 0;                       // the attempt waiting for or holding a wire slot
  std::atomic<bool> superseded_{false};
  // The back-off wait: its stage (WaitStage: Timing in the Backoffs,
  // Queued for a place, Over) and the attempt it follows.
  std::atomic<int> waitStage_{Over};
  int waitN_ = 0;
};

void UploadRun::check() {
  // What waits to be sent again for this path is an older version (or the
  // same): the watch strikes it before this one can reach the API.
  if (runs_.watch_ != nullptr) runs_.watch_->Starting(id_, filePath_, kind_);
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
  runs_.requests_.AcquireWire(ctx_,
                              [self = shared_from_this()](base::Result<async::SlotLease> lease) {
                                self->send(std::move(lease));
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
  if (kind_ == BodyKind::PDFForm) {
    return runs_.requests_.sendMultipart(ctx_, filePath_, dest_, std::move(done));
  }
  runs_.requests_.sendJSONBody(ctx_, filePath_, dest_, std::move(done));
}

void UploadRun::onResult(int n, const base::Status& st) {
  if (st.ok()) return end(Outcome::Uploaded);
  lastError_ = st.error().Message();
  lastNoAnswer_ = IsNoAnswer(st.error());
  if (superseded_) return end(Outcome::Superseded);
  if (base::IsNotRegularFile(st.error())) return end(Outcome::NotRegular);
  const HTTPError* refused = st.error().As<HTTPError>();
  if (refused != nullptr && IsKeyRefused(refused->StatusCode)) {
    // Not the record's fault, and no later attempt of this upload would
    // fare better: it ends now and waits, like one that got no answer, for
    // a right key (the redelivery tries one record about once a minute).
    tellNoAnswer();
    return end(Outcome::KeyRefused);
  }
  if (refused != nullptr && !IsTransient(refused->StatusCode)) {
    refusal_ = std::make_unique<HTTPError>(*refused);
    return end(Outcome::Refused);
  }
  if (lastNoAnswer_) tellNoAnswer();
  runs_.log_.Warn("Upload attempt failed",
                  {{"file", filePath_}, {"attempt", n + 1}, {"error", lastError_}});
  backoff(n);
}

// Written down before the wait (or the end), so that a stop or a power cut
// meanwhile does not lose the record.
void UploadRun::tellNoAnswer() {
  if (runs_.watch_ == nullptr || toldNoAnswer_) return;
  toldNoAnswer_ = true;
  runs_.watch_->NoAnswer(id_, filePath_, kind_);
}

void UploadRun::givePlaceBack() {
  if (!holdsPlace_) return;
  holdsPlace_ = false;
  places_->Leave();
}

// The one way out of a run: its record, its place given back, the
// quarantine copy of a failed file (on the copy lane), then its path given
// back (the version waiting behind it starts), the watch hears of the end,
// then onDone. Nothing of the run is held while the watch acts on its end:
// a record it sends again at once finds the path free.
void UploadRun::end(Outcome how) {
  record(how);
  givePlaceBack();
  if (how == Outcome::Refused || how == Outcome::KeyRefused || how == Outcome::GaveUp) {
    // On the copy lane: see UploadRuns::copies_.
    auto copy = [self = shared_from_this()] {
      const auto& now = self->runs_.settings_.Now;
      const auto at = now ? now() : std::chrono::system_clock::now();
      self->copy_ = copyToQuarantine(self->runs_.quarantineDir(), self->filePath_, at,
                                     self->runs_.log_, self->ctx_, &self->runs_.copies_.Progress(),
                                     self->runs_.settings_.RunStart);
      self->ended(self->endOf(self->copiedFrom_));
    };
    copiedFrom_ = how;
    if (!runs_.copies_.Post(copy)) copy();
    return;
  }
  ended(endOf(how));
}

// After the copy, if any: the path is given back (the version waiting
// behind it starts), the watch hears of the end, then onDone.
void UploadRun::ended(UploadEnd how) {
  if (std::exchange(holdsPath_, false)) runs_.paths_.Release(filePath_);
  if (runs_.watch_ != nullptr) runs_.watch_->Ended(id_, filePath_, kind_, how, copy_);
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
    case Outcome::KeyRefused:
      return UploadEnd::KeyRefused;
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
      return LogRefused(log, file, *refusal_);
    case Outcome::KeyRefused:
      return log.Warn("Upload attempt failed",
                      {{"file", file}, {"attempt", attempt_ + 1}, {"error", lastError_}});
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
  runs_.requests_.post([self = shared_from_this(), how] { self->afterWait(how); });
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
    run->runs_.requests_.post([run] { run->afterWait(WaitEnd::Due); });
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

UploadRuns::UploadRuns(std::string quarantineDir, async::Executor& executor,
                       async::TimerQueue& timers, base::Logger& log, UploaderSettings settings)
    : quarantineDir_(std::move(quarantineDir)),
      log_(log),
      settings_(std::move(settings)),
      backoffs_(std::make_shared<Backoffs>(timers)),
      requests_(executor, log, settings_) {}

UploadRuns::~UploadRuns() = default;

void UploadRuns::uploadWithRetry(const async::CancelToken& ctx, std::string filePath,
                                 const Destination& dest, BodyKind kind, OnDone onDone,
                                 Places* places) {
  auto run = std::make_shared<UploadRun>(*this, ctx, std::move(filePath), dest, kind,
                                         std::move(onDone), places);
  paths_.Enqueue(run, /*onlyIfIdle=*/false);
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
