#include "upload/read_ahead.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavo::upload {
namespace {

class AheadBody final : public RequestBody, public std::enable_shared_from_this<AheadBody> {
 public:
  AheadBody(std::shared_ptr<RequestBody> source, async::Executor& executor,
            std::shared_ptr<ReadAheadShare> share)
      : source_(std::move(source)),
        executor_(executor),
        share_(std::move(share)),
        size_(source_->Size()) {
    if (share_) share_->Join();
  }
  ~AheadBody() override {
    if (share_) share_->Leave();
  }
  AheadBody(const AheadBody&) = delete;
  AheadBody& operator=(const AheadBody&) = delete;

  uint64_t Size() const override { return size_; }

  base::Result<std::size_t> Read(uint64_t offset, char* buf, std::size_t len) override {
    if (offset >= size_ || len == 0) return std::size_t{0};
    std::unique_lock<std::mutex> lock(mu_);
    // What went out before `offset` is not needed again (unless from the
    // start, which makes it anew).
    while (!pieces_.empty() && pieces_.front().end() <= offset) pieces_.pop_front();
    if (!pieces_.empty() && pieces_.front().offset <= offset) {
      const Piece& p = pieces_.front();
      const auto at = static_cast<std::size_t>(offset - p.offset);
      const std::size_t n = std::min(len, p.bytes.size() - at);
      p.bytes.copy(buf, n, at);
      if (at + n == p.bytes.size()) pieces_.pop_front();
      startLocked(lock);
      return n;
    }
    if (offset != next_) {
      // Not what comes next: the source starts again at `offset`.
      ++generation_;
      pieces_.clear();
      next_ = offset;
      error_.reset();
    } else if (error_) {
      return *error_;
    }
    waiting_ = true;
    startLocked(lock);
    return kNotReady;
  }

  void OnReady(std::function<void()> ready) override {
    std::lock_guard<std::mutex> lock(mu_);
    ready_ = std::move(ready);
    // Null: the request has ended, nothing more is made.
    ended_ = !ready_;
    if (ended_) pieces_.clear();
  }

  // Makes the first pieces before the request asks for them.
  void Start() {
    std::unique_lock<std::mutex> lock(mu_);
    startLocked(lock);
  }

 private:
  struct Piece {
    uint64_t offset;
    std::string bytes;
    uint64_t end() const { return offset + bytes.size(); }
  };

  bool wantsMoreLocked() const {
    return !ended_ && !error_ && next_ < size_ &&
           pieces_.size() < (share_ ? share_->Depth() : kReadAheadPieces);
  }

  // Posts the making of the next piece unless it is under way or not
  // wanted. Releases `lock`.
  void startLocked(std::unique_lock<std::mutex>& lock) {
    if (making_ || !wantsMoreLocked()) return;
    making_ = true;
    lock.unlock();
    post();
  }

  void post() {
    std::weak_ptr<AheadBody> weak = weak_from_this();
    auto task = [weak] {
      if (auto self = weak.lock()) self->makePiece();
    };
    if (executor_.Post(std::move(task))) return;
    // The executor has shut down (the process is ending): the request
    // fails rather than make its body on the engine's thread.
    std::lock_guard<std::mutex> lock(mu_);
    making_ = false;
    error_ = base::Error("request body: executor stopped");
    if (waiting_ && ready_) {
      waiting_ = false;
      ready_();
    }
  }

  // On the executor: one piece, then the next task if more are wanted.
  void makePiece() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!wantsMoreLocked()) {
      making_ = false;
      return;
    }
    const uint64_t at = next_, generation = generation_;
    lock.unlock();
    std::string bytes(static_cast<std::size_t>(std::min<uint64_t>(kReadAheadPiece, size_ - at)),
                      '\0');
    auto n = source_->Read(at, bytes.data(), bytes.size());
    lock.lock();
    if (generation == generation_ && !ended_) {
      if (!n.ok()) {
        error_ = n.error();
      } else if (*n == 0 || *n == kNotReady) {
        error_ = base::Error("request body ended before its length");
      } else {
        bytes.resize(*n);
        pieces_.push_back({at, std::move(bytes)});
        next_ = at + *n;
      }
      if (waiting_ && ready_) {
        waiting_ = false;
        ready_();
      }
    }  // else started again elsewhere meanwhile, or no longer wanted
    if (!wantsMoreLocked()) {
      making_ = false;
      return;
    }
    lock.unlock();
    post();
  }

  const std::shared_ptr<RequestBody> source_;
  async::Executor& executor_;
  const std::shared_ptr<ReadAheadShare> share_;
  const uint64_t size_;
  std::mutex mu_;                     // guards all below
  std::deque<Piece> pieces_;          // ready, in order, each right after the one before
  uint64_t next_ = 0;                 // where the next piece starts
  uint64_t generation_ = 0;           // counts the starts again
  bool making_ = false;               // a task is posted or running
  bool waiting_ = false;              // Read said kNotReady since ready_ was last called
  bool ended_ = false;                // the request has ended
  std::optional<base::Error> error_;  // the source's, at next_
  std::function<void()> ready_;
};

}  // namespace

std::shared_ptr<RequestBody> ReadAhead(std::shared_ptr<RequestBody> source,
                                       async::Executor& executor,
                                       std::shared_ptr<ReadAheadShare> share) {
  auto body = std::make_shared<AheadBody>(std::move(source), executor, std::move(share));
  body->Start();
  return body;
}

}  // namespace tavo::upload
