// What the uploads of one Uploader got from the API, counted for the
// service's status line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavo::upload {

/// Counts of the requests' outcomes. Updated once per request (on executor
/// threads), read from any thread; a read may mix values of two
/// neighbouring updates, which a status line can live with.
class UploadStats {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Snapshot {
    uint64_t sent = 0;  ///< requests the API took (2xx)
    std::optional<Time> lastSent;
    /// The first request without an answer since the API last answered;
    /// none while it answers.
    std::optional<Time> noAnswerSince;
  };

  /// A request got a final answer from the API; `sent`: a 2xx.
  void Answered(bool sent, Time now) {
    if (sent) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      lastSent_.store(toMs(now), std::memory_order_relaxed);
    }
    noAnswerSince_.store(0, std::memory_order_relaxed);
    changed();
  }

  /// A request got no answer (a lost connection, a stall, a gateway saying
  /// the API is away); not for one that was cancelled.
  void NoAnswer(Time now) {
    int64_t none = 0;
    noAnswerSince_.compare_exchange_strong(none, toMs(now), std::memory_order_relaxed);
    changed();
  }

  Snapshot Read() const {
    Snapshot s;
    s.sent = sent_.load(std::memory_order_relaxed);
    if (int64_t t = lastSent_.load(std::memory_order_relaxed)) s.lastSent = fromMs(t);
    if (int64_t t = noAnswerSince_.load(std::memory_order_relaxed)) s.noAnswerSince = fromMs(t);
    return s;
  }

  /// Called after every update, on the updating thread; set it before the
  /// first request. It must be cheap.
  void OnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  static int64_t toMs(Time t) {
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms == 0 ? 1 : ms;  // 0 means "none"
  }
  static Time fromMs(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
  void changed() {
    if (onChange_) onChange_();
  }

  std::atomic<uint64_t> sent_{0};
  std::atomic<int64_t> lastSent_{0};
  std::atomic<int64_t> noAnswerSince_{0};
  std::function<void()> onChange_;
};

}  // namespace tavo::upload
