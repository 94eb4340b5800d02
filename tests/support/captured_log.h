// A logger for tests that keeps its records.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tavo::testing {

/// A Logger whose records are kept in memory: each whole, as written (time
/// field and line feed included), and each without its time field and line
/// feed ("level=INFO msg=..."), with the moment it was written. Any thread.
class CapturedLog {
 public:
  /// `clock` stamps the records' time field; null: the system clock.
  explicit CapturedLog(base::Logger::Clock clock = nullptr)
      : logger_(
            [this](std::string_view line) {
              std::string s(line.substr(line.find(' ') + 1));
              if (!s.empty() && s.back() == '\n') s.pop_back();
              std::lock_guard<std::mutex> lock(mu_);
              raw_.emplace_back(line);
              lines_.push_back(std::move(s));
              times_.push_back(std::chrono::steady_clock::now());
            },
            std::move(clock)) {}

  base::Logger& logger() { return logger_; }
  /// The records without time field and line feed.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  /// The records as written.
  std::vector<std::string> Raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    raw_.clear();
    lines_.clear();
    times_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> raw_, lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  base::Logger logger_;
};

}  // namespace tavo::testing
