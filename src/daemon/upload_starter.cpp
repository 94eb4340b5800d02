#include "daemon/upload_starter.h"

#include <deque>
#include <mutex>
#include <variant>

namespace tavo::daemon {

namespace {

// Starts a directory's uploads with at most UploadsInProgress of them in
// progress: a burst of files waits here as its paths (a few dozen bytes
// each beside the text), not as uploads, and so do uploads whose back-off
// wait is over, as the function that resumes them. Both start in the order
// they came. The count of uploads covers the waiting paths too, so the
// shutdown's wait sees them (once the token has fired, each one that
// starts ends at once as cancelled).
class UploadStarter : public upload::Places {
 public:
  UploadStarter(async::Counter& uploads, UploadOp upload, async::CancelToken ctx,
                upload::Destination dest, WatchProgress* progress)
      : uploads_(uploads),
        upload_(std::move(upload)),
        ctx_(std::move(ctx)),
        dest_(std::move(dest)),
        progress_(progress) {}

  void Start(const std::string& path, WatchProgress::Ticket ticket) {
    uploads_.Add(1);
    Waiting w{path, ticket};
    if (takePlace(std::move(w))) launch(path, ticket);
  }

  void Leave() override { passOn(); }

  void Rejoin(std::function<bool()> resume) override {
    if (takePlace(std::move(resume)) && !resume()) passOn();
  }

 private:
  // A path to start (with what ends it in the watch's progress).
  struct Waiting {
    std::string path;
    WatchProgress::Ticket ticket;
  };
  // A path to start, or an upload to resume.
  using Turn = std::variant<Waiting, std::function<bool()>>;

  // Whether a place was free (and is now taken); else `turn` waits (and
  // only then is it moved from).
  template <typename T>
  bool takePlace(T&& turn) {
    std::lock_guard lock(mu_);
    if (running_ < UploadsInProgress && waiting_.empty()) {
      ++running_;
      return true;
    }
    waiting_.emplace_back(std::forward<T>(turn));
    return false;
  }

  // Hands a place that was given back to the next in turn.
  void passOn() {
    for (;;) {
      Turn next;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          --running_;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (auto* w = std::get_if<Waiting>(&next)) return launch(w->path, w->ticket);
      if (std::get<std::function<bool()>>(next)()) return;
      // That upload ended while it waited: the place goes on.
    }
  }

  void launch(const std::string& path, WatchProgress::Ticket ticket) {
    upload_(
        ctx_, path, dest_,
        [this, ticket] {
          if (progress_ != nullptr) progress_->End(ticket);
          uploads_.Done();
        },
        *this);
  }

  async::Counter& uploads_;
  const UploadOp upload_;
  const async::CancelToken ctx_;
  const upload::Destination dest_;  // every upload of the directory borrows it
  WatchProgress* const progress_;
  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<Turn> waiting_;
};

}  // namespace

DirHandler directoryHandler(HashCache& cache, async::Counter& uploads, UploadOp upload,
                            async::CancelToken ctx, upload::Destination dest, HashLanes* lanes,
                            WatchProgress* progress) {
  auto starter =
      std::make_shared<UploadStarter>(uploads, std::move(upload), ctx, std::move(dest), progress);
  return [&cache, &uploads, lanes, progress, ctx = std::move(ctx),
          starter = std::move(starter)](const std::string& path) {
    // Taken before the file is looked at: a write after it makes the path
    // unfinished again, whatever this call finds.
    const WatchProgress::Ticket ticket =
        progress != nullptr ? progress->Begin(path) : WatchProgress::Ticket{};
    auto decided = [&](bool changed) {
      if (changed) {
        starter->Start(path, ticket);
      } else if (progress != nullptr) {
        progress->End(ticket);
      }
    };
    // An upload is counted before this debounce callback returns, so that
    // the shutdown's wait (which follows the debouncers' Stop) cannot miss it.
    auto look = cache.Look(path, ctx);
    if (const bool* changed = std::get_if<bool>(&look)) return decided(*changed);
    auto& pending = std::get<HashCache::Pending>(look);
    if (lanes == nullptr || pending.dataBytes < HashLanes::BigHash) {
      return decided(cache.Finish(pending, ctx));
    }
    // Its turn on the big lane may come much later: it holds no descriptor
    // until then, and counts as an upload so that the shutdown waits for it.
    uploads.Add(1);
    auto hash = [&cache, &uploads, progress, ticket, ctx, starter, path] {
      if (cache.Changed(path, ctx)) {
        starter->Start(path, ticket);
      } else if (progress != nullptr) {
        progress->End(ticket);
      }
      uploads.Done();
    };
    if (!lanes->big.Post(hash)) hash();
  };
}

}  // namespace tavo::daemon
