#include "upload/requests.h"

#include <utility>

#include "upload/mapping.h"
#include "upload/multipart.h"
#include "upload/record_body.h"

namespace tavo::upload {

bool IsTransient(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

bool IsNoAnswer(const base::Error& err) {
  if (const HTTPError* answer = err.As<HTTPError>()) return IsTransient(answer->StatusCode);
  return err.Is<NoAnswerDetail>();
}

bool IsKeyRefused(int status) { return status == 401 || status == 403 || status == 407; }

bool IsKeyRefusal(const base::Error& err) {
  const HTTPError* answer = err.As<HTTPError>();
  return answer != nullptr && IsKeyRefused(answer->StatusCode);
}

void LogRefused(base::Logger& log, const std::string& file, const HTTPError& refused) {
  log.Error("Server rejected upload, no retry", {{"file", file},
                                                 {"http_status", refused.StatusCode},
                                                 {"body", refused.Body},
                                                 {"status", "failed"}});
}

Requests::Requests(async::Executor& executor, base::Logger& log, const UploaderSettings& settings)
    : executor_(executor),
      log_(log),
      wireSlots_(settings.MaxRequestsOnWire),
      recordBudget_(settings.RecordBudget),
      now_(settings.Now),
      engine_([&settings] {
        HttpEngineSettings s;
        s.connectTimeout = settings.ConnectTimeout;
        s.stallTimeout = settings.StallTimeout;
        s.answerBodyTime = settings.AnswerBodyTime;
        return s;
      }()) {}

void Requests::post(std::function<void()> fn) {
  if (!executor_.Post(fn)) fn();
}

void Requests::AcquireWire(const async::CancelToken& ctx,
                           std::function<void(base::Result<async::SlotLease>)> got) {
  // A slot may be granted on the thread that frees it (the engine's): the
  // send goes on on the executor.
  wireSlots_.Acquire(ctx, [this, got = std::move(got)](base::Result<async::SlotLease> lease) {
    post([got, lease = std::move(lease)]() mutable { got(std::move(lease)); });
  });
}

void Requests::Send(const async::CancelToken& ctx, BodyKind kind, base::WatchedFile file,
                    const std::string& filePath, const Destination& dest, SendDone done) {
  if (kind == BodyKind::PDFForm)
    return sendForm(ctx, std::move(file), filePath, dest, std::move(done));
  sendRecord(ctx, std::make_shared<base::WatchedFile>(std::move(file)), dest, std::move(done));
}

void Requests::sendRequest(const async::CancelToken& ctx, const Destination& dest,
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
                 countAnswer(r, ctx, dest);
                 if (!r.ok()) {
                   // A body that failed here got no answer because it
                   // could not go out: that is no sign of the API.
                   if (r.error().Is<BodyFailedDetail>()) return done(r.error());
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

void Requests::countAnswer(const base::Result<HttpResponse>& r, const async::CancelToken& ctx,
                           const Destination& dest) {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  // A gateway's 502, 503 or 504 says that the API behind it is away; a body
  // that failed here, or a cancelled request, says nothing of it.
  if (r.ok() && IsKeyRefused(static_cast<int>(r->status))) {
    const int status = static_cast<int>(r->status);
    if (stats_.KeyRefused(status, now)) {
      log_.Error("API refused the station's key",
                 {{"http_status", status}, {"url", dest.url}, {"action", kKeyRefusedAction}});
    }
  } else if (r.ok() && (r->status < 502 || r->status > 504)) {
    stats_.Answered(r->status >= 200 && r->status <= 299, now);
  } else if (r.ok()) {
    stats_.NoAnswer(now, DescribeGatewayAnswer(static_cast<int>(r->status)));
  } else if (!ctx.cancelled() && !r.error().Is<BodyFailedDetail>()) {
    stats_.NoAnswer(now, DescribeNoAnswer(r.error()));
  }
}

void Requests::sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                            const Destination& dest, SendDone done) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return done(file.error());
  sendRecord(ctx, std::make_shared<base::WatchedFile>(std::move(*file)), dest, std::move(done));
}

void Requests::sendRecord(const async::CancelToken& ctx, std::shared_ptr<base::WatchedFile> shared,
                          const Destination& dest, SendDone done) {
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

void Requests::sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                             const Destination& dest, SendDone done) {
  auto file = base::WatchedFile::Open(filePath);
  if (!file.ok()) return done(file.error());
  sendForm(ctx, std::move(*file), filePath, dest, std::move(done));
}

void Requests::sendForm(const async::CancelToken& ctx, base::WatchedFile file,
                        const std::string& filePath, const Destination& dest, SendDone done) {
  auto form = buildMultipartBody(std::move(file), filePath);
  if (!form.ok()) return done(form.error());
  sendRequest(ctx, dest, std::move(form->body), form->contentType, std::move(done));
}

}  // namespace tavo::upload
