#include "upload/send_once.h"

#include <atomic>
#include <memory>
#include <utility>

namespace tavo::upload {
namespace {

class SendOnceRun : public PathRun, public std::enable_shared_from_this<SendOnceRun> {
 public:
  SendOnceRun(PathQueue& paths, Requests& requests, base::Logger& log, async::CancelToken ctx,
              SingleSend what, const Destination& dest, std::function<void(SendResult)> done)
      : paths_(paths),
        requests_(requests),
        log_(log),
        ctx_(std::move(ctx)),
        what_(std::move(what)),
        dest_(dest),
        done_(std::move(done)) {}

  const std::string& filePath() const override { return what_.filePath; }
  void start() override {
    holdsPath_ = true;
    requests_.post([self = shared_from_this()] { self->pick(); });
  }
  // Its one request ends as it ends; none follows.
  void supersede() override { superseded_ = true; }
  void drop() override { finish({SendEnd::Busy}); }

 private:
  void pick() {
    if (ctx_.cancelled()) return finish({SendEnd::Cancelled});
    if (superseded_) return finish({SendEnd::Busy});
    source_ = what_.pick();
    if (!source_) return finish({SendEnd::NotSent});
    requests_.AcquireWire(ctx_, [self = shared_from_this()](base::Result<async::SlotLease> lease) {
      self->send(std::move(lease));
    });
  }

  void send(base::Result<async::SlotLease> lease) {
    if (!lease) return finish({SendEnd::Cancelled});
    if (superseded_) return finish({SendEnd::Busy});
    SendDone done = [self = shared_from_this(),
                     lease = std::move(*lease)](base::Status st) mutable {
      lease.reset();  // the next request starts at once
      self->judge(st);
    };
    requests_.Send(ctx_, what_.kind, std::move(*source_), what_.filePath, dest_, std::move(done));
  }

  void judge(const base::Status& st) {
    if (st.ok()) return finish({SendEnd::Sent});
    if (ctx_.cancelled()) return finish({SendEnd::Cancelled});
    if (IsNoAnswer(st.error())) return finish({SendEnd::NoAnswer, 0, st.error().Message()});
    if (IsKeyRefusal(st.error())) {
      // Not the record's fault: the refusal of the key is logged once for
      // all the records (see Requests::sendRequest).
      return finish(
          {SendEnd::KeyRefused, st.error().As<HTTPError>()->StatusCode, st.error().Message()});
    }
    if (const HTTPError* refused = st.error().As<HTTPError>()) {
      LogRefused(log_, what_.filePath, *refused);
      return finish({SendEnd::Refused, refused->StatusCode});
    }
    finish({SendEnd::Failed, 0, st.error().Message()});
  }

  // The path is free before the caller hears of the end: what the caller
  // starts next for it finds it free.
  void finish(SendResult result) {
    source_.reset();
    if (std::exchange(holdsPath_, false)) paths_.Release(what_.filePath);
    if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
  }

  PathQueue& paths_;
  Requests& requests_;
  base::Logger& log_;
  const async::CancelToken ctx_;
  const SingleSend what_;
  const Destination& dest_;
  std::function<void(SendResult)> done_;
  bool holdsPath_ = false;
  std::atomic<bool> superseded_{false};
  std::optional<base::WatchedFile> source_;
};

}  // namespace

void SendOnce(PathQueue& paths, Requests& requests, base::Logger& log,
              const async::CancelToken& ctx, SingleSend what, const Destination& dest,
              std::function<void(SendResult)> done) {
  auto run = std::make_shared<SendOnceRun>(paths, requests, log, ctx, std::move(what), dest,
                                           std::move(done));
  // Ended at once on the caller's thread when the path is busy: the caller
  // learns of it without waiting for a worker.
  if (!paths.Enqueue(run, /*onlyIfIdle=*/true)) run->drop();
}

}  // namespace tavo::upload
