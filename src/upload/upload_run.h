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
#include <optional>
#include <string>

#include "async/cancel.h"
#include "async/executor.h"
#include "async/slots.h"
#include "async/timer_queue.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sha256.h"
#include "upload/http_engine.h"
#include "upload/read_ahead.h"
#include "upload/upload_stats.h"

namespace tavo::upload {

class Backoffs;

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

/// The places among uploads in progress that bound the uploads of one
/// watched directory (memory per burst). An upload holds a place while it
/// reads, hashes, encodes or sends, from the moment it is started; it gives
/// the place back for each back-off wait and asks for one again when the
/// wait is over, so that a waiting upload never holds back another one.
///
/// Thread safety: both methods, any thread; never called with a lock of
/// the upload held.
class Places {
 public:
  virtual ~Places() = default;
  /// The upload gives back the place it holds (it starts a wait or ends).
  virtual void Leave() = 0;
  /// The upload wants a place again. `resume` is called once a place is
  /// free, in turn with uploads started later (at once when one is free
  /// and none waits); it returns whether it took the place: false when the
  /// upload ended meanwhile (cancelled or superseded), and the place then
  /// goes to the next in turn. Called on the thread that freed the place.
  virtual void Rejoin(std::function<bool()> resume) = 0;
};

/// How a send ends: success, an HTTPError (refused) or another error (no
/// final answer). Called once, on an Executor thread.
using SendDone = std::function<void(base::Status)>;

/// What each attempt of an upload sends.
enum class BodyKind {
  JSONRecord,  ///< the API record built from a JSON file (sendJSONBody)
  PDFForm,     ///< the PDF as a multipart form (sendMultipart)
};

/// Detail of the error of an attempt that got no answer: the request failed
/// on its way (no connection, a reset, a stall, a redirect loop), as
/// opposed to a file that could not be read or mapped.
struct NoAnswerDetail : base::ErrorDetail {};

/// Whether the failed attempt `err` is worth trying again later: no answer,
/// or an answer that says the API did not handle the record for now (408,
/// 429, 502, 503, 504).
bool IsNoAnswer(const base::Error& err);

/// How an upload ended, as told to a FailureWatch.
enum class UploadEnd {
  Uploaded,    ///< the API took the file
  Refused,     ///< a final refusal; quarantined
  NoAnswer,    ///< every attempt spent, the last without a final answer; quarantined
  Failed,      ///< every attempt spent, the last failed here (unreadable, not JSON, ...)
  Cancelled,   ///< the token fired
  Superseded,  ///< a newer version of the file took over
  Skipped,     ///< empty, or not a regular file
};

/// Told about uploads that fail for lack of an answer, so that such a
/// record can be sent again once the API answers (see the redelivery
/// module). Called on executor threads, without the uploader's locks, for
/// every upload of the Uploader it is set on.
class FailureWatch {
 public:
  virtual ~FailureWatch() = default;
  /// An attempt of the upload of `file` got no answer, the first such in
  /// this upload; it will be tried again after its wait.
  virtual void NoAnswer(const std::string& file, BodyKind kind) = 0;
  /// The upload of `file` ended `how`, after its own records. `copiedAt`
  /// is the time in the name of the quarantine copy it made, when it made
  /// one.
  virtual void Ended(const std::string& file, BodyKind kind, UploadEnd how,
                     std::optional<std::chrono::system_clock::time_point> copiedAt) = 0;
};

/// One attempt to send again a file that failed for lack of an answer:
/// exactly the bytes that failed, under the file's own name.
struct RedeliveryRequest {
  std::string filePath;       ///< the original path: the name the API sees
  BodyKind kind;              ///< how it is sent
  base::Sha256Digest digest;  ///< the failed version's digest
  /// The quarantine copy of the failed version, sent when the original is
  /// gone; empty: none.
  std::string copyPath;
  /// Whether the original is sent when it holds other bytes: a version
  /// written while the daemon was not running, which no upload sends (else
  /// that version has its own upload, and the attempt is Superseded).
  bool sendNewer = false;
};

/// How a redelivery attempt ended.
enum class RedeliveryEnd {
  Sent,        ///< 2xx ("File sent successfully" logged)
  Refused,     ///< a final refusal (logged as any refusal; copied when no copy exists)
  NoAnswer,    ///< no answer, or a transient one; `error` says which
  Superseded,  ///< the file has been written again, or an upload of it is under way
  Gone,        ///< neither the file nor its copy holds the failed bytes
  Cancelled,   ///< the token fired first
};

struct RedeliveryResult {
  RedeliveryResult(RedeliveryEnd h, int s = 0, std::string e = {})
      : how(h), status(s), error(std::move(e)) {}
  RedeliveryEnd how;
  int status;         ///< the HTTP status of a refusal
  std::string error;  ///< the error of NoAnswer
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
  /// With `places`, the upload holds one of them from its start (the
  /// caller gave it one) and gives it back for every back-off wait (see
  /// Places); without, it is not bound.
  ///
  /// REQUIRES: `dest` and `places` outlive the upload (until `onDone` has
  /// run).
  void uploadWithRetry(const async::CancelToken& ctx, std::string filePath, const Destination& dest,
                       BodyKind kind, OnDone onDone, Places* places = nullptr);

  /// Tells `watch` about every upload from now on (null: nobody). Call
  /// before the first upload. REQUIRES: `watch` outlives every upload.
  void setFailureWatch(FailureWatch* watch) { watch_ = watch; }

  /// What the requests got from the API (see UploadStats).
  UploadStats& stats() { return stats_; }
  /// The HTTP engine every request goes through.
  HttpEngine& engine() { return engine_; }

  /// One attempt to send `req` to `dest` again, in turn with the uploads of
  /// its path: when an upload of the path is under way, it ends at once as
  /// Superseded; an upload of the path that starts meanwhile waits for it.
  /// The original is read when it still holds the failed bytes (another
  /// digest: Superseded); when it cannot be opened, the copy is read when
  /// it holds them; else Gone. Holds a wire slot while it sends. A refusal
  /// logs ERROR "Server rejected upload, no retry" and, when there is no
  /// copy yet, makes one. `done` runs once, on an executor thread.
  /// REQUIRES: `dest` outlives the call of `done`.
  void redeliver(const async::CancelToken& ctx, RedeliveryRequest req, const Destination& dest,
                 std::function<void(RedeliveryResult)> done);

  // One attempt's request each: exactly one request (redirects aside), never
  // retried. REQUIRES: `dest` outlives the call of `done`.

  /// The API record built from a JSON file (at most MaxJSONRecordSize), as
  /// "application/json", encoded as it goes out. Opens the file on the
  /// calling thread (an executor thread; an upload sends only once its
  /// attempt holds one of the MaxRequestsOnWire slots), then reads it once
  /// the record's cost fits in the RecordBudget.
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
  /// cut to kMaxAnswerBody); no final answer the HTTP client's error.
  /// `done` runs on an executor thread.
  void sendRequest(const async::CancelToken& ctx, const Destination& dest,
                   std::shared_ptr<RequestBody> body, const std::string& contentType,
                   SendDone done);

 private:
  friend class UploadRun;
  friend class RedeliveryRun;
  class PathRun;
  struct PathQueue;

  // Makes `run` the running one of its path, or queues it behind the
  // running one (which it supersedes); false when `onlyIfIdle` and the path
  // has a run already.
  bool enqueue(const std::shared_ptr<PathRun>& run, bool onlyIfIdle);

  // Counts what a request got in stats_.
  void countAnswer(const base::Result<HttpResponse>& r, const async::CancelToken& ctx);

  // Runs `fn` on the executor, or here when it has shut down.
  void post(std::function<void()> fn);
  // Called by the running upload of `filePath` as it ends: starts the
  // version waiting behind it, if any.
  void release(const std::string& filePath);

  const std::string quarantineDir_;
  async::Executor& executor_;
  base::Logger& log_;
  const UploaderSettings settings_;
  std::unique_ptr<PathQueue> paths_;
  // The uploads in a back-off wait (shared with its timer's callback).
  std::shared_ptr<Backoffs> backoffs_;
  FailureWatch* watch_ = nullptr;
  // The requests on the wire: an attempt holds a slot from before its body
  // is built until its answer has arrived.
  async::SlotPool wireSlots_;
  async::SlotPool recordBudget_;
  // The bodies made ahead of their requests (shared with each body, which
  // may outlive these runs by a task).
  const std::shared_ptr<ReadAheadShare> readAheads_ = std::make_shared<ReadAheadShare>();
  UploadStats stats_;
  HttpEngine engine_;
};

/// Whether a file holds nothing worth sending: size 0, or, for a ".json" file
/// (extension in any case) of at most MaxJSONRecordSize, only white space
/// around nothing, "{}", "[]", "\"\"" or "null". The file is opened as a
/// base::WatchedFile. Errors: opening it ("open <path>: ...", "<path>: not
/// a regular file"), or reading a JSON file.
base::Result<bool> isEmptyFile(const std::string& path);

}  // namespace tavo::upload
