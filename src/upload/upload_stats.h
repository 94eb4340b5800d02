// What the uploads of one Uploader got from the API, counted for the
// service's status line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "upload/no_answer_reason.h"

namespace tavo::upload {

/// Counts of the requests' outcomes. Updated once per request (on executor
/// threads), read from any thread; a read may mix values of two
/// neighbouring updates, which a status line can live with. Only the text
/// of the latest missing answer's reason is kept under a lock of its own.
class UploadStats {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Snapshot {
    uint64_t sent = 0;  ///< requests the API took (2xx)
    std::optional<Time> lastSent;
    /// The first request without an answer since the API last answered;
    /// none while it answers.
    std::optional<Time> noAnswerSince;
    /// Why the latest request without an answer got none (while
    /// noAnswerSince is set).
    NoAnswerReason noAnswerWhy;
    /// The first refusal of the station's key since the API last took a
    /// request (a spell), and the status of the latest; none outside one.
    std::optional<Time> keyRefusedSince;
    int keyRefusedStatus = 0;
  };

  /// A request got a final answer from the API; `sent`: a 2xx.
  void Answered(bool sent, Time now) {
    if (sent) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      lastSent_.store(toMs(now), std::memory_order_relaxed);
      // The key is taken: a spell of refusals is over.
      keyRefusedSince_.store(0, std::memory_order_relaxed);
    }
    noAnswerSince_.store(0, std::memory_order_relaxed);
    changed();
  }

  /// The API refused the station's key (or a proxy its own) with `status`
  /// (401, 403, 407). Returns whether this begins a spell: the first
  /// refusal since the API last took a request (or since ForgetKeyRefusal).
  bool KeyRefused(int status, Time now) {
    keyRefusedStatus_.store(status, std::memory_order_relaxed);
    int64_t none = 0;
    const bool first =
        keyRefusedSince_.compare_exchange_strong(none, toMs(now), std::memory_order_relaxed);
    noAnswerSince_.store(0, std::memory_order_relaxed);  // it answered
    changed();
    return first;
  }

  /// The key has changed (a new configuration): a refusal of the new one
  /// begins a spell of its own.
  void ForgetKeyRefusal() {
    keyRefusedSince_.store(0, std::memory_order_relaxed);
    changed();
  }

  /// A request got no answer (a lost connection, a stall, a gateway saying
  /// the API is away) for the reason `why`; not for one that was cancelled.
  void NoAnswer(Time now, NoAnswerReason why = {}) {
    {
      std::lock_guard lock(whyMu_);
      why_ = std::move(why);
    }
    int64_t none = 0;
    noAnswerSince_.compare_exchange_strong(none, toMs(now), std::memory_order_relaxed);
    changed();
  }

  Snapshot Read() const {
    Snapshot s;
    s.sent = sent_.load(std::memory_order_relaxed);
    if (int64_t t = lastSent_.load(std::memory_order_relaxed)) s.lastSent = fromMs(t);
    if (int64_t t = noAnswerSince_.load(std::memory_order_relaxed)) {
      s.noAnswerSince = fromMs(t);
      std::lock_guard lock(whyMu_);
      s.noAnswerWhy = why_;
    }
    if (int64_t t = keyRefusedSince_.load(std::memory_order_relaxed)) {
      s.keyRefusedSince = fromMs(t);
      s.keyRefusedStatus = keyRefusedStatus_.load(std::memory_order_relaxed);
    }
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
  std::atomic<int64_t> keyRefusedSince_{0};
  std::atomic<int> keyRefusedStatus_{0};
  mutable std::mutex whyMu_;  // held only to copy why_
  NoAnswerReason why_;
  std::function<void()> onChange_;
};

}  // namespace tavo::upload
