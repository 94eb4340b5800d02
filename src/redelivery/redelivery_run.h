// One attempt to send again a version that failed for lack of an answer:
// which bytes go (the original while it still holds them, else its
// quarantine copy), sent through the uploader's single send in turn with
// the uploads of the path, and what the attempt tells the list.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "async/cancel.h"
#include "base/intake.h"
#include "base/log.h"
#include "base/sha256.h"
#include "upload/uploader.h"

namespace tavo::redelivery {

/// What one attempt sends.
struct RedeliveryRequest {
  std::string filePath;  ///< the original path: the name the API sees
  upload::BodyKind kind;
  base::Sha256Digest digest;  ///< the failed version's
  /// The original's stamp while it held that version, when trusted: the
  /// original is then taken unread while its stamp is unchanged.
  std::optional<uint64_t> stamp;
  /// The quarantine copy of the failed version, sent when the original is
  /// gone; empty: none.
  std::string copyPath;
  /// Where to look for a copy whose name is not known (its line was lost
  /// at a power cut, or an older line named it by the zone of the day),
  /// when the original is gone; empty: not looked for.
  std::string quarantineDir;
  /// Whether the entry was read at start (a version written since was
  /// written while the daemon was not watching: Rewritten, not Superseded).
  bool fromEarlierRun = false;
};

/// How an attempt ended.
enum class RedeliveryEnd {
  Sent,        ///< 2xx ("File sent successfully" logged)
  Refused,     ///< a final refusal (logged as any refusal; copied when no copy exists)
  NoAnswer,    ///< no answer, or a transient one; `error` says which
  KeyRefused,  ///< the station's key refused: it waits as after no answer; `status`, `error`
  Failed,      ///< the bytes could not be read or made into a body here; `error` says why
  Superseded,  ///< the original holds a version that an upload of this run sends
  Rewritten,   ///< the original holds a version written while the daemon was not watching
  Gone,        ///< neither the file nor its copy holds the failed bytes
  Busy,        ///< an upload of the path holds it: that upload goes instead
  Cancelled,   ///< the token fired first
};

struct RedeliveryResult {
  RedeliveryResult(RedeliveryEnd h, int s = 0, std::string e = {})
      : how(h), status(s), error(std::move(e)) {}
  RedeliveryEnd how;
  int status;         ///< the HTTP status of a refusal
  std::string error;  ///< the error of NoAnswer and Failed
  /// Rewritten: when the original's status last changed.
  std::chrono::system_clock::time_point changed{};
  /// A trusted stamp of the original found holding the failed bytes by
  /// reading them (its stamp had changed): the next attempt need not read.
  std::optional<uint64_t> freshStamp;
  /// The copy found and sent (see RedeliveryRequest::quarantineDir): it is
  /// removed like a known one once sent.
  std::string copyFound;
};

/// The quarantine copy of `filePath` in `quarantineDir` that holds the
/// bytes of `digest`, found by its name's form ("<stem>_<8 digits>-<6
/// digits><ext>", whatever zone named it) and its bytes; none when no such
/// copy is there. Reads the directory once (reached like the copies are
/// made) and only the copies of that form. Any thread; blocks while it reads.
std::optional<std::string> FindCopy(const std::string& quarantineDir, const std::string& filePath,
                                    const base::Sha256Digest& digest, const std::stop_token& stop);

/// Sends `req` once to `dest` through `uploader` (Uploader::SendOnce).
/// Deciding whether the original still holds the failed version reads
/// nothing while its stamp is the trusted one; only a changed stamp costs a
/// whole-file digest. An original that exists but cannot be opened is a
/// failure here; one that is gone sends the copy when it holds the failed
/// bytes. A refusal, when no copy of the record exists, makes one in
/// `quarantineDir` (named by `now`, null: the system clock). `done` runs once, on an executor
/// thread. REQUIRES: `uploader`, `log` and `dest` outlive the call of `done`.
void Redeliver(upload::Uploader& uploader, base::Logger& log, const std::string& quarantineDir,
               const std::function<std::chrono::system_clock::time_point()>& now,
               const async::CancelToken& ctx, RedeliveryRequest req,
               const upload::Destination& dest, std::function<void(RedeliveryResult)> done);

}  // namespace tavo::redelivery
