#include "redelivery/redelivery_run.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "state/state_file.h"
#include "upload/quarantine.h"

namespace tavo::redelivery {

using state::AddLine;
using state::FramedLine;
using state::QueueLine;
using state::StampKey;
using state::StateFileHeader;
using state::StrikeLine;
namespace {

class RedeliveryRun {
 public:
  RedeliveryRun(RedeliveryRequest req, async::CancelToken ctx)
      : req_(std::move(req)), ctx_(std::move(ctx)) {}

  // Which bytes go, once the path's turn has come; nothing when none
  // should (`notSent_` says why).
  std::optional<base::WatchedFile> pick() {
    // Read before the file's status: a change in this tick of the file
    // system's clock may carry this very time, so a stamp that is not older
    // is not trusted.
    const int64_t before = base::FileClockNowNs();
    auto original = base::WatchedFile::Open(req_.filePath);
    if (original.ok()) {
      if (req_.stamp && StampKey(original->stamp()) == *req_.stamp) return std::move(*original);
      if (!holdsFailedBytes(*original)) {
        if (!notSent_) {
          notSent_ = req_.fromEarlierRun ? RedeliveryEnd::Rewritten : RedeliveryEnd::Superseded;
          notSent_->changed = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(original->stamp().ctimeNs)));
        }
        return std::nullopt;
      }
      const base::FileStamp& st = original->stamp();
      if (st.ctimeNs < before && st.mtimeNs < before) fresh_ = StampKey(st);
      return std::move(*original);
    }
    if (base::ErrnoOf(original.error()) != ENOENT) {
      // There, but not to be read (swapped for a link or a FIFO, say).
      notSent_ = RedeliveryResult{RedeliveryEnd::Failed, 0, original.error().Message()};
      return std::nullopt;
    }
    // Gone: the quarantine copy, when it still holds those bytes.
    if (!req_.copyPath.empty()) {
      if (auto copy = base::WatchedFile::Open(req_.copyPath);
          copy.ok() && holdsFailedBytes(*copy)) {
        return std::move(*copy);
      }
    }
    if (!req_.quarantineDir.empty()) {
      auto found = FindCopy(req_.quarantineDir, req_.filePath, req_.digest, ctx_.stop_token());
      if (found) {
        if (auto copy = base::WatchedFile::Open(*found); copy.ok()) {
          found_ = *found;
          return std::move(*copy);
        }
      }
    }
    if (!notSent_) notSent_ = RedeliveryEnd::Gone;
    return std::nullopt;
  }

  RedeliveryResult resultOf(upload::SendResult sent) {
    using upload::SendEnd;
    RedeliveryResult r{RedeliveryEnd::Cancelled};
    switch (sent.how) {
      case SendEnd::Sent:
        r = {RedeliveryEnd::Sent};
        break;
      case SendEnd::Refused:
        r = {RedeliveryEnd::Refused, sent.status};
        break;
      case SendEnd::NoAnswer:
        r = {RedeliveryEnd::NoAnswer, 0, std::move(sent.error)};
        break;
      case SendEnd::KeyRefused:
        r = {RedeliveryEnd::KeyRefused, sent.status, std::move(sent.error)};
        break;
      case SendEnd::Failed:
        r = {RedeliveryEnd::Failed, 0, std::move(sent.error)};
        break;
      case SendEnd::NotSent:
        r = notSent_.value_or(RedeliveryResult{RedeliveryEnd::Gone});
        break;
      case SendEnd::Busy:
        r = {RedeliveryEnd::Busy};
        break;
      case SendEnd::Cancelled:
        break;
    }
    r.freshStamp = fresh_;
    if (r.how == RedeliveryEnd::Sent) r.copyFound = found_;
    return r;
  }

  const RedeliveryRequest& request() const { return req_; }

 private:
  bool holdsFailedBytes(const base::WatchedFile& file) {
    auto digest = base::DataDigest(file, ctx_.stop_token());
    if (digest.ok()) return *digest == req_.digest;
    notSent_ = base::IsCancelled(digest.error())
                   ? RedeliveryResult{RedeliveryEnd::Cancelled}
                   : RedeliveryResult{RedeliveryEnd::Failed, 0, digest.error().Message()};
    return false;
  }

  const RedeliveryRequest req_;
  const async::CancelToken ctx_;
  std::optional<RedeliveryResult> notSent_;
  std::optional<uint64_t> fresh_;
  std::string found_;  // the copy found by FindCopy and sent
};

}  // namespace

std::optional<std::string> FindCopy(const std::string& quarantineDir, const std::string& filePath,
                                    const base::Sha256Digest& digest, const std::stop_token& stop) {
  auto name = upload::findQuarantineCopy(
      quarantineDir, filePath,
      [&](const base::WatchedFile& copy) {
        auto got = base::DataDigest(copy, stop);
        return got.ok() && *got == digest;
      },
      stop);
  if (!name) return std::nullopt;
  return base::CleanPath(quarantineDir + "/" + *name);
}

void Redeliver(upload::Uploader& uploader, base::Logger& log, const std::string& quarantineDir,
               const std::function<std::chrono::system_clock::time_point()>& now,
               const async::CancelToken& ctx, RedeliveryRequest req,
               const upload::Destination& dest, std::function<void(RedeliveryResult)> done) {
  auto attempt = std::make_shared<RedeliveryRun>(std::move(req), ctx);
  const auto& r = attempt->request();
  upload::SingleSend what{r.filePath, r.kind, [attempt] { return attempt->pick(); }};
  uploader.SendOnce(
      ctx, std::move(what), dest,
      [attempt, &log, quarantineDir, now, ctx, done = std::move(done)](upload::SendResult sent) {
        RedeliveryResult result = attempt->resultOf(std::move(sent));
        const RedeliveryRequest& req = attempt->request();
        // A refusal ends it as any refusal: a copy for the operator when
        // there is none yet.
        if (result.how == RedeliveryEnd::Refused && req.copyPath.empty()) {
          // Waiting since an earlier run, maybe, which may have copied it.
          const auto at = now ? now() : std::chrono::system_clock::now();
          upload::copyToQuarantine(quarantineDir, req.filePath, at, log, ctx, nullptr, at);
        }
        done(std::move(result));
      });
}

}  // namespace tavo::redelivery
