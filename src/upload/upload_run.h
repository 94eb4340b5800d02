// The life of one upload, from the emptiness check through its attempts
// and back-off waits to its end, and UploadRuns, which ties the uploads of
// one Uploader to what they share: the requests (requests.h), the versions
// waiting behind each path (path_queue.h) and the back-off timer
// (backoffs.h). Uploader is its face.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/cancel.h"
#include "async/executor.h"
#include "async/timer_queue.h"
#include "base/log.h"
#include "base/result.h"
#include "upload/copy_lane.h"
#include "upload/path_queue.h"
#include "upload/quarantine.h"
#include "upload/requests.h"
#include "upload/send_once.h"
#include "upload/upload_stats.h"

namespace tavo::upload {

class Backoffs;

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

/// How an upload ended, as told to a FailureWatch.
enum class UploadEnd {
  Uploaded,    ///< the API took the file
  Refused,     ///< a final refusal; quarantined
  KeyRefused,  ///< the station's key refused (IsKeyRefused); quarantined, worth sending later
  NoAnswer,    ///< every attempt spent, the last without a final answer; quarantined
  Failed,      ///< every attempt spent, the last failed here (unreadable, not JSON, ...)
  Cancelled,   ///< the token fired
  Superseded,  ///< a newer version of the file took over
  Skipped,     ///< empty, or not a regular file
};

/// Told about every upload, so that a record that failed for lack of an
/// answer can be sent again once the API answers (see the redelivery
/// module). Each upload has its own `upload` number (never 0), the same in
/// every call about it. Called on executor threads, without the uploader's
/// locks, for every upload of the Uploader it is set on.
class FailureWatch {
 public:
  virtual ~FailureWatch() = default;
  /// The upload of `file` holds its path and is about to look at it (the
  /// emptiness check, then its first attempt): the version it sends is the
  /// newest. Returns before that attempt can start.
  virtual void Starting(uint64_t upload, const std::string& file, BodyKind kind) = 0;
  /// An attempt of the upload got no answer, the first such in this upload
  /// (it will be tried again after its wait), or the API refused the
  /// station's key (the upload then ends as KeyRefused).
  virtual void NoAnswer(uint64_t upload, const std::string& file, BodyKind kind) = 0;
  /// The upload ended `how`, after its own records, its quarantine copy and
  /// the release of its path (an upload of the path may run already).
  /// `copy` is its quarantine copy, when it made one or found the same
  /// there already.
  virtual void Ended(uint64_t upload, const std::string& file, BodyKind kind, UploadEnd how,
                     const std::optional<QuarantineCopy>& copy) = 0;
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
  /// A failed upload gives its place back before its quarantine copy,
  /// which runs on a lane of its own (one copy at a time); its path stays
  /// held, and `onDone` runs, once the copy has ended.
  ///
  /// REQUIRES: `dest` and `places` outlive the upload (until `onDone` has
  /// run).
  void uploadWithRetry(const async::CancelToken& ctx, std::string filePath, const Destination& dest,
                       BodyKind kind, OnDone onDone, Places* places = nullptr);

  /// Tells `watch` about every upload from now on (null: nobody). Call
  /// before the first upload. REQUIRES: `watch` outlives every upload.
  void setFailureWatch(FailureWatch* watch) { watch_ = watch; }

  /// A single send in turn with the uploads of its path (see SendOnce).
  void sendOnce(const async::CancelToken& ctx, SingleSend what, const Destination& dest,
                std::function<void(SendResult)> done) {
    SendOnce(paths_, requests_, log_, ctx, std::move(what), dest, std::move(done));
  }

  /// What the requests got from the API (see UploadStats).
  UploadStats& stats() { return requests_.stats(); }
  /// The HTTP engine every request goes through.
  HttpEngine& engine() { return requests_.engine(); }

  /// Where failed files are copied from now on (a changed configuration;
  /// empty: nowhere). Any thread.
  void setQuarantineDir(std::string dir) {
    std::lock_guard lock(quarantineMu_);
    quarantineDir_ = std::move(dir);
  }
  std::string quarantineDir() const {
    std::lock_guard lock(quarantineMu_);
    return quarantineDir_;
  }

  /// Where the quarantine copies run, for the watchdog's sign of life.
  CopyLane& copyLane() { return copies_; }

  /// The requests every upload makes, for the module's tests.
  Requests& requests() { return requests_; }

 private:
  friend class UploadRun;

  mutable std::mutex quarantineMu_;
  std::string quarantineDir_;
  base::Logger& log_;
  const UploaderSettings settings_;
  PathQueue paths_;
  // The uploads in a back-off wait (shared with its timer's callback).
  std::shared_ptr<Backoffs> backoffs_;
  FailureWatch* watch_ = nullptr;
  std::atomic<uint64_t> nextUpload_{1};
  Requests requests_;
  // Quarantine copies run here (see CopyLane). Last, so that it is drained
  // first.
  CopyLane copies_;
};

/// Whether a file holds nothing worth sending: size 0, or, for a ".json" file
/// (extension in any case) of at most MaxJSONRecordSize, only white space
/// around nothing, "{}", "[]", "\"\"" or "null". The file is opened as a
/// base::WatchedFile. Errors: opening it ("open <path>: ...", "<path>: not
/// a regular file"), or reading a JSON file.
base::Result<bool> isEmptyFile(const std::string& path);

}  // namespace tavo::upload
