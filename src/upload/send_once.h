// A single send of one path's file, in turn with the path's uploads, for
// callers that decide themselves which bytes go (a record sent again after
// an outage): one request, no retry, no back-off, no quarantine copy.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "async/cancel.h"
#include "base/intake.h"
#include "base/log.h"
#include "upload/path_queue.h"
#include "upload/requests.h"

namespace tavo::upload {

/// How a single send ended.
enum class SendEnd {
  Sent,        ///< 2xx ("File sent successfully" logged)
  Refused,     ///< a final refusal (logged as any refusal); `status` says which
  KeyRefused,  ///< the station's key refused (IsKeyRefused); `status` and `error` say how
  NoAnswer,    ///< no answer, or a transient one; `error` says which
  Failed,      ///< the body could not be made or read here; `error` says why
  NotSent,     ///< the pick found nothing to send
  Busy,        ///< an upload of the path runs, or started meanwhile: it goes instead
  Cancelled,   ///< the token fired first
};

struct SendResult {
  SendResult(SendEnd h, int s = 0, std::string e = {}) : how(h), status(s), error(std::move(e)) {}
  SendEnd how;
  int status;         ///< the HTTP status of a refusal
  std::string error;  ///< the error of NoAnswer and Failed
};

/// Called once the path's turn has come, on an executor thread: the file to
/// send (opened), or none.
using PickSource = std::function<std::optional<base::WatchedFile>()>;

/// What to send: `pick`'s file as `kind`, under the name `filePath`.
struct SingleSend {
  std::string filePath;
  BodyKind kind;
  PickSource pick;
};

/// Starts the single send `what` to `dest` in turn with the uploads of its
/// path: when one runs, it ends at once as Busy (`done` runs before SendOnce
/// returns, on the calling thread); an upload of the path that
/// starts meanwhile waits for it (and ends it as Busy if it has not sent
/// yet). Holds a wire slot while it sends; the path is released before
/// `done` runs (once, on an executor thread).
/// REQUIRES: `paths`, `requests`, `log` and `dest` outlive the call of `done`.
void SendOnce(PathQueue& paths, Requests& requests, base::Logger& log,
              const async::CancelToken& ctx, SingleSend what, const Destination& dest,
              std::function<void(SendResult)> done);

}  // namespace tavo::upload
