// The upload client: sends one file to the incident API with retries and
// back-off, and keeps a quarantine copy of a file that could not be sent.
#pragma once

#include <chrono>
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
#include "upload/sender.h"

namespace tavo::upload {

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
  /// Requests on the wire at once at most. A request's body is built (and
  /// its file opened) only once it has one of these slots, so waiting
  /// uploads hold just their path whatever the number of files.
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

/// Made once per daemon run and shared by every upload. Holds no per-file
/// state; its settings never change after construction.
///
/// Threads: uploads never block a thread while they wait. Bodies are built
/// and files copied on the executor; requests run on the uploader's own HTTP
/// engine thread; back-off waits are timers of the TimerQueue.
///
/// REQUIRES: `executor`, `timers` and `log` outlive the Uploader, and the
/// Uploader is destroyed only after every upload's onDone has been called.
class Uploader {
 public:
  Uploader(std::string quarantineDir, async::Executor& executor, async::TimerQueue& timers,
           base::Logger& log, UploaderSettings settings);
  ~Uploader();

  /// Uploads a JSON incident file as the API record (sendJSONBody), with
  /// retries; returns at once. The outcome shows in the log and in the
  /// quarantine directory; the file itself is never changed. `onDone` runs
  /// exactly once, on an executor thread, when the upload has ended (sent,
  /// skipped, refused, given up or cancelled). Any thread.
  void UploadJSON(const async::CancelToken& ctx, std::string filePath, std::string targetUrl,
                  std::string apiKey, OnDone onDone);
  /// The same for a PDF, sent as a multipart form (sendMultipart).
  void UploadPDF(const async::CancelToken& ctx, std::string filePath, std::string targetUrl,
                 std::string apiKey, OnDone onDone);

  // The steps below are the building blocks of the two uploads, public for
  // tests.

  /// Runs the whole upload with `send` as the sender: emptiness check, up to
  /// MaxUploadRetries attempts with back-off, quarantine. Returns at once.
  ///
  /// Uploads of one path run one after the other, so the API ends up with
  /// the newest version: a newer upload of a path waits until the attempt
  /// in flight of the running one has ended; the running one then stops
  /// (no further attempt, no quarantine copy) with INFO "Upload superseded
  /// by a newer version". Of several versions waiting, only the newest is
  /// sent. Uploads of different paths run side by side.
  void uploadWithRetry(const async::CancelToken& ctx, std::string filePath, std::string targetUrl,
                       std::string apiKey, Sender send, OnDone onDone);

  /// Sender: the API record built from a JSON file (at most
  /// MaxJSONRecordSize), as "application/json", encoded as it goes out.
  /// Opens the file on the calling thread (an executor thread; an upload
  /// calls its sender only once the attempt holds one of the
  /// MaxRequestsOnWire slots), then reads it once the record's cost fits
  /// in the RecordBudget.
  void sendJSONBody(const async::CancelToken& ctx, const std::string& filePath,
                    const std::string& targetUrl, const std::string& apiKey, SendDone done);
  /// Sender: the PDF as a multipart form streamed from the file, opened on
  /// the calling thread.
  void sendMultipart(const async::CancelToken& ctx, const std::string& filePath,
                     const std::string& targetUrl, const std::string& apiKey, SendDone done);
  /// PUTs `body` with "Content-Type: <contentType>" and "Authorization:
  /// Bearer <apiKey>". A 2xx answer is success (and logs "File sent
  /// successfully"); another final answer an HTTPError (its body cut to
  /// kMaxAnswerBody); no final answer the HTTP client's error. `done` runs
  /// on an executor thread.
  void sendRequest(const async::CancelToken& ctx, const std::string& targetUrl,
                   std::shared_ptr<RequestBody> body, const std::string& contentType,
                   const std::string& apiKey, SendDone done);

  /// Copies a failed file into the quarantine directory as
  /// <stem>_<YYYYMMDD-HHMMSS><ext> (local time) and logs the outcome; does
  /// nothing but log when quarantine is disabled (empty directory).
  ///
  /// The quarantine directory (and any missing parent, made with mode 0755)
  /// is reached anew for every copy by base::OpenDirNoForeignLinks, and the
  /// copy is made and renamed relative to it: a symbolic link that a user
  /// other than root put in its path is never followed, and a directory the
  /// operator renamed and made anew gets the next copy. The copy keeps the
  /// record's holes, is not started when its data would not fit in the free
  /// space, and stops (leaving nothing) when `ctx` is cancelled. Records:
  /// ERROR "Failed to create quarantine directory" (`dir`, `error`) when a
  /// directory cannot be made or is not one; ERROR "Failed to copy file to
  /// quarantine" (`file`, `dest`, `error`) for a refused link, a full file
  /// system or any other failure of the copy (`error` "context canceled"
  /// when cancelled); INFO "Copied failed file to quarantine" on success.
  void copyToQuarantine(const std::string& filePath, const async::CancelToken& ctx = {});

  /// Called by an upload of `filePath` that has ended: starts the version
  /// waiting behind it, if any.
  void uploadEnded(const std::string& filePath);
  /// One shared copy of a text that many uploads carry (endpoint, key).
  std::shared_ptr<const std::string> intern(std::string text);

  const std::string& quarantineDir() const { return quarantineDir_; }
  const UploaderSettings& settings() const { return settings_; }
  async::Executor& executor() { return executor_; }
  async::TimerQueue& timers() { return timers_; }
  base::Logger& log() { return log_; }
  /// The requests on the wire: an attempt holds a slot from before its body
  /// is built until its answer has arrived.
  async::SlotPool& wireSlots() { return wireSlots_; }
  /// Guards the back-off waits of all uploads (held only briefly).
  std::mutex& waitMu() { return waitMu_; }

 private:
  struct PathQueue;

  const std::string quarantineDir_;
  async::Executor& executor_;
  async::TimerQueue& timers_;
  base::Logger& log_;
  const UploaderSettings settings_;
  std::unique_ptr<PathQueue> queue_;
  std::mutex waitMu_;
  async::SlotPool wireSlots_;
  async::SlotPool recordBudget_;
  HttpEngine engine_;
};

/// A new Uploader; touches neither the network nor the file system.
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, async::Executor& executor,
                                      async::TimerQueue& timers,
                                      base::Logger& log = base::ProcessLog(),
                                      UploaderSettings settings = {});

/// Whether a file holds nothing worth sending: size 0, or, for a ".json" file
/// (extension in any case) of at most MaxJSONRecordSize, only white space
/// around nothing, "{}", "[]", "\"\"" or "null". The file is opened as a
/// base::WatchedFile. Errors: opening it ("open <path>: ...", "<path>: not
/// a regular file"), or reading a JSON file.
base::Result<bool> isEmptyFile(const std::string& path);

/// The quarantine copy's name for `filePath` at local time `t`:
/// "incident_20240131-142501.json" for ".../incident.json".
std::string quarantineName(std::string_view filePath, std::chrono::system_clock::time_point t);

}  // namespace tavo::upload
