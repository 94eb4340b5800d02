// The upload client: sends one file to the incident API with retries and
// back-off, and keeps a quarantine copy of a file that could not be sent.
#pragma once

#include <memory>
#include <string>

#include "async/cancel.h"
#include "async/executor.h"
#include "async/timer_queue.h"
#include "base/log.h"
#include "upload/upload_run.h"

namespace tavo::upload {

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

  /// Uploads a JSON incident file to `dest` as the API record, with
  /// retries; returns at once. The outcome shows in the log and in the
  /// quarantine directory (see copyToQuarantine); the file itself is never
  /// changed. `onDone` runs exactly once, on an executor thread, when the
  /// upload has ended (sent, skipped, refused, given up or cancelled). A
  /// newer upload of the same path supersedes this one (see
  /// UploadRuns::uploadWithRetry). Any thread.
  ///
  /// With `places`, the upload holds one of them while it works and gives
  /// it back while it waits (see Places).
  ///
  /// REQUIRES: `dest` and `places` outlive the upload (until `onDone` has
  /// run).
  void UploadJSON(const async::CancelToken& ctx, std::string filePath, const Destination& dest,
                  OnDone onDone, Places* places = nullptr);
  /// The same for a PDF, sent as a multipart form.
  void UploadPDF(const async::CancelToken& ctx, std::string filePath, const Destination& dest,
                 OnDone onDone, Places* places = nullptr);

  /// Tells `watch` about the failures and ends of every upload from now on
  /// (see FailureWatch). Call before the first upload; `watch` outlives
  /// every upload.
  void SetFailureWatch(FailureWatch* watch) { runs_.setFailureWatch(watch); }

  /// A single send of a file in turn with the uploads of its path: the
  /// door for records sent again after an outage (see SendOnce).
  void SendOnce(const async::CancelToken& ctx, SingleSend what, const Destination& dest,
                std::function<void(SendResult)> done) {
    runs_.sendOnce(ctx, std::move(what), dest, std::move(done));
  }

  /// Where failed files are copied from now on (see UploadRuns).
  void SetQuarantineDir(std::string dir) { runs_.setQuarantineDir(std::move(dir)); }
  /// What the requests got from the API, for the status line.
  UploadStats& Stats() { return runs_.stats(); }
  /// The HTTP engine, for the watchdog's sign of life.
  HttpEngine& Engine() { return runs_.engine(); }
  /// Where the quarantine copies run, for the watchdog's sign of life.
  CopyLane& Copies() { return runs_.copyLane(); }

 private:
  UploadRuns runs_;
};

/// A new Uploader; touches neither the network nor the file system.
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, async::Executor& executor,
                                      async::TimerQueue& timers,
                                      base::Logger& log = base::ProcessLog(),
                                      UploaderSettings settings = {});

}  // namespace tavo::upload
