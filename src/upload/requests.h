// The requests of one Uploader: what every upload and every single send
// shares on its way to the API (the wire slots, the record budget, the HTTP
// engine, the bodies made ahead), and how one request is made from a file
// and judged by its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "async/cancel.h"
#include "async/executor.h"
#include "async/slots.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/result.h"
#include "upload/http_engine.h"
#include "upload/read_ahead.h"
#include "upload/upload_stats.h"

namespace tavo::upload {

/// Where the uploads of one watched directory go: the endpoint they are PUT
/// to and the API key sent as "Authorization: Bearer <key>". Made once per
/// directory and passed by reference to each of its uploads.
struct Destination {
  std::string url;
  std::string key;
};

/// Fixed behaviour of the upload client. The defaults are the program's
/// values; tests shorten them.
struct UploaderSettings {
  /// Send attempts in all, the first one included.
  int MaxUploadRetries = 5;
  /// The wait after failed attempt n (from 0) is UploadInitialDelay * 2^n.
  std::chrono::milliseconds UploadInitialDelay{1000};
  /// Limit on connecting (TCP and TLS) for each request of an attempt.
  std::chrono::milliseconds ConnectTimeout{30000};
  /// An attempt fails when no byte has moved either way for this long
  /// (whole seconds; a slow link that keeps moving bytes is never cut).
  std::chrono::milliseconds StallTimeout{30000};
  /// After an answer's status and headers, its body is read for this long
  /// at most (and a success's for 64 KiB at most), then the attempt ends
  /// with that answer: a server that trickles an endless body never holds
  /// a wire slot.
  std::chrono::milliseconds AnswerBodyTime{30000};
  /// Requests on the wire at once at most: the one limit on connections.
  /// A request's body is built (and its file opened) only once it has one
  /// of these slots, so waiting uploads hold just their path whatever the
  /// number of files, and a burst of files costs neither a socket nor a
  /// name resolver thread each (the service runs with 1024 descriptors).
  std::size_t MaxRequestsOnWire = 16;
  /// The bytes that JSON records in flight may hold at once (RecordCost of
  /// each, from before its file is read until its request has ended). A
  /// record that would pass it waits for room; one that costs more than all
  /// of it waits until it can have all of it.
  std::size_t RecordBudget = 32u << 20;
  /// The clock for quarantine names (local time); null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  /// When this run began: a file changed before it may have been copied
  /// to quarantine by an earlier run (see copyToQuarantine's onceBefore).
  std::chrono::system_clock::time_point RunStart = std::chrono::system_clock::now();
};

/// What each attempt of an upload sends.
enum class BodyKind {
  JSONRecord,  ///< the API record built from a JSON file (sendRecord)
  PDFForm,     ///< the PDF as a multipart form (sendForm)
};

/// How a send ends: success, an HTTPError (refused) or another error (no
/// final answer, or the body failed here). Called once, on an Executor
/// thread.
using SendDone = std::function<void(base::Status)>;

/// Detail of the error of an attempt that got no answer: the request failed
/// on its way (no connection, a reset, a stall, a redirect loop), as
/// opposed to a file that could not be read, mapped or streamed.
struct NoAnswerDetail : base::ErrorDetail {};

/// Answers that say the API did not handle the record for now (a time-out,
/// a limit, a gateway or a service that is down for a moment): 408, 429,
/// 502, 503, 504. Tried again like a missing answer.
bool IsTransient(int status);

/// Whether the failed attempt `err` is worth trying again later: no answer,
/// or a transient answer.
bool IsNoAnswer(const base::Error& err);

/// Answers that refuse the station's key, or its proxy's: 401, 403, 407.
/// Not the record's fault: it waits (like one that got no answer) until a
/// right key is in place.
bool IsKeyRefused(int status);

/// Whether `err` is, or wraps, an HTTPError with such a status.
bool IsKeyRefusal(const base::Error& err);

/// What an operator does about a refused key, logged with ERROR "API
/// refused the station's key".
inline constexpr const char* kKeyRefusedAction =
    "put the right API key in with 'tavo-connect config'; the daemon picks up a changed "
    "configuration by itself, and the records waiting are then sent";

/// ERROR "Server rejected upload, no retry" (`file`, `http_status`, `body`,
/// `status` failed): the record of every final refusal.
void LogRefused(base::Logger& log, const std::string& file, const HTTPError& refused);

/// The requests of one Uploader. Every method: any thread.
///
/// REQUIRES: `executor` and `log` outlive the object, which is destroyed
/// only after every `done` it was given has been called.
class Requests {
 public:
  Requests(async::Executor& executor, base::Logger& log, const UploaderSettings& settings);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  /// Waits for one of the MaxRequestsOnWire slots (or the token), then
  /// calls `got` on an executor thread. A request's body is built, and its
  /// file opened, only once it holds one, so that a waiting send holds
  /// nothing but its own state.
  void AcquireWire(const async::CancelToken& ctx,
                   std::function<void(base::Result<async::SlotLease>)> got);

  /// Sends `file` as `kind` under the name `filePath`: sendRecord or
  /// sendForm.
  void Send(const async::CancelToken& ctx, BodyKind kind, base::WatchedFile file,
            const std::string& filePath, const Destination& dest, SendDone done);

  // One request each (redirects aside), never retried. REQUIRES: `dest`
  // outlives the call of `done`.

  /// The API record built from a JSON file (at most MaxJSONRecordSize), as
  /// "application/json", encoded as it goes out. Opens the file on the
  /// calling thread, then reads it once the record's cost fits in the
  /// RecordBudget.
  void sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                    const Destination& dest, SendDone done);
  /// The same for a record already open as `file`.
  void sendRecord(const async::CancelToken& ctx, std::shared_ptr<base::WatchedFile> file,
                  const Destination& dest, SendDone done);
  /// The PDF as a multipart form streamed from the file, opened on the
  /// calling thread.
  void sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                     const Destination& dest, SendDone done);
  /// The same for a PDF already open as `file`, named `filePath` in the
  /// form.
  void sendForm(const async::CancelToken& ctx, base::WatchedFile file, const std::string& filePath,
                const Destination& dest, SendDone done);
  /// PUTs `body` to dest.url with "Content-Type: <contentType>" and
  /// "Authorization: Bearer <dest.key>", the body read on the executor
  /// (ReadAhead). A 2xx answer is success (and logs
  /// "File sent successfully"); another final answer an HTTPError (its body
  /// cut to kMaxAnswerBody); no final answer the HTTP client's error,
  /// tagged NoAnswerDetail; a body that could not be read as it went out
  /// (a PDF that changed size, say) the body's own error, untagged. The
  /// first refusal of the key (IsKeyRefused) in a spell of them (until the
  /// API takes a request) writes ERROR "API refused the station's key"
  /// (`http_status`, `url`, `action`), once for all the records refused.
  void sendRequest(const async::CancelToken& ctx, const Destination& dest,
                   std::shared_ptr<RequestBody> body, const std::string& contentType,
                   SendDone done);

  /// Runs `fn` on the executor, or here when it has shut down.
  void post(std::function<void()> fn);

  /// What the requests got from the API (see UploadStats).
  UploadStats& stats() { return stats_; }
  /// The HTTP engine every request goes through.
  HttpEngine& engine() { return engine_; }

 private:
  // Counts what a request to `dest` got in stats_.
  void countAnswer(const base::Result<HttpResponse>& r, const async::CancelToken& ctx,
                   const Destination& dest);

  async::Executor& executor_;
  base::Logger& log_;
  // The requests on the wire: a send holds a slot from before its body is
  // built until its answer has arrived.
  async::SlotPool wireSlots_;
  async::SlotPool recordBudget_;
  // The bodies made ahead of their requests (shared with each body, which
  // may outlive these requests by a task).
  const std::shared_ptr<ReadAheadShare> readAheads_ = std::make_shared<ReadAheadShare>();
  const std::function<std::chrono::system_clock::time_point()> now_;
  UploadStats stats_;
  HttpEngine engine_;
};

}  // namespace tavo::upload
