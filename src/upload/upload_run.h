// How uploads run: what the uploads of one Uploader share (the wire slots,
// the record budget, the HTTP engine, the versions waiting behind each path)
// and the life of one upload, from the emptiness check through its attempts
// and back-off waits to its end. Uploader is its face; the send steps are
// open here for the module's tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/cancel.h"
#include "async/executor.h"
#include "async/slots.h"
#include "async/timer_queue.h"
#include "base/log.h"
#include "base/result.h"
#include "upload/http_engine.h"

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
};

/// Called once when an upload has ended in any way.
using OnDone = std::function<void()>;

/// How a send ends: success, an HTTPError (refused) or another error (no
/// final answer). Called once, on an Executor thread.
using SendDone = std::function<void(base::Status)>;

/// What each attempt of an upload sends.
enum class BodyKind {
  JSONRecord,  ///< the API record built from a JSON file (sendJSONBody)
  PDFForm,     ///< the PDF as a multipart form (sendMultipart)
};

/// The uploads of one Uploader.
///
/// Threads: uploads never block a thread while they wait. Bodies are built
/// and files copied on the executor; requests run on the HTTP engine's
/// thread; back-off waits are timers of the TimerQueue. All methods: any
/// thread.
///
/// REQUIRES: `executor`, `timers` and `log` outlive the object, and it is
/// destroyed only after every upload's onDone has been called.
class UploadRuns {
 public:
  UploadRuns(std::string quarantineDir, async::Executor& executor, async::TimerQueue& timers,
             base::Logger& log, UploaderSettings settings);
  ~UploadRuns();
  UploadRuns(const UploadRuns&) = delete;
  UploadRuns& operator=(const UploadRuns&) = delete;

  /// Runs the whole upload of `filePath` to `dest`: emptiness check, up to
  /// MaxUploadRetries attempts sending `kind` with back-off, quarantine.
  /// Returns at once; `onDone` runs exactly once, on an executor thread,
  /// when the upload has ended (sent, skipped, refused, given up, cancelled
  /// or superseded).
  ///
  /// Uploads of one path run one after the other, so the API ends up with
  /// the newest version: a newer upload of a path waits until the attempt
  /// in flight of the running one has ended; the running one then stops
  /// (no further attempt, no quarantine copy) with INFO "Upload superseded
  /// by a newer version". Of several versions waiting, only the newest is
  /// sent. Uploads of different paths run side by side.
  ///
  /// REQUIRES: `dest` outlives the upload (until `onDone` has run).
  void uploadWithRetry(const async::CancelToken& ctx, std::string filePath, const Destination& dest,
                       BodyKind kind, OnDone onDone);

  // One attempt's request each: exactly one request (redirects aside), never
  // retried. REQUIRES: `dest` outlives the call of `done`.

  /// The API record built from a JSON file (at most MaxJSONRecordSize), as
  /// "application/json", encoded as it goes out. Opens the file on the
  /// calling thread (an executor thread; an upload sends only once its
  /// attempt holds one of the MaxRequestsOnWire slots), then reads it once
  /// the record's cost fits in the RecordBudget.
  void sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                    const Destination& dest, SendDone done);
  /// The PDF as a multipart form streamed from the file, opened on the
  /// calling thread.
  void sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                     const Destination& dest, SendDone done);
  /// PUTs `body` to dest.url with "Content-Type: <contentType>" and
  /// "Authorization: Bearer <dest.key>". A 2xx answer is success (and logs
  /// "File sent successfully"); another final answer an HTTPError (its body
  /// cut to kMaxAnswerBody); no final answer the HTTP client's error.
  /// `done` runs on an executor thread.
  void sendRequest(const async::CancelToken& ctx, const Destination& dest,
                   std::shared_ptr<RequestBody> body, const std::string& contentType,
                   SendDone done);

 private:
  friend class UploadRun;
  struct PathQueue;

  // Runs `fn` on the executor, or here when it has shut down.
  void post(std::function<void()> fn);
  // Called by the running upload of `filePath` as it ends: starts the
  // version waiting behind it, if any.
  void release(const std::string& filePath);

  const std::string quarantineDir_;
  async::Executor& executor_;
  async::TimerQueue& timers_;
  base::Logger& log_;
  const UploaderSettings settings_;
  std::unique_ptr<PathQueue> paths_;
  // Guards the back-off waits of all uploads (held only briefly).
  std::mutex waitMu_;
  // The requests on the wire: an attempt holds a slot from before its body
  // is built until its answer has arrived.
  async::SlotPool wireSlots_;
  async::SlotPool recordBudget_;
  HttpEngine engine_;
};

/// Whether a file holds nothing worth sending: size 0, or, for a ".json" file
/// (extension in any case) of at most MaxJSONRecordSize, only white space
/// around nothing, "{}", "[]", "\"\"" or "null". The file is opened as a
/// base::WatchedFile. Errors: opening it ("open <path>: ...", "<path>: not
/// a regular file"), or reading a JSON file.
base::Result<bool> isEmptyFile(const std::string& path);

}  // namespace tavo::upload
