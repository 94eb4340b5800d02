// Shared fixtures of the upload tests: a logger that keeps its records.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tavo::upload::testutil {

/// A Logger whose records are kept in memory, each without its time field
/// and line feed ("level=INFO msg=..."), with the moment it was written.
class CapturedLog {
 public:
  CapturedLog()
      : logger_([this](std::string_view line) {
          std::string s(line.substr(line.find(' ') + 1));
          if (!s.empty() && s.back() == '\n') s.pop_back();
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(std::move(s));
          times_.push_back(std::chrono::steady_clock::now());
        }) {}

  base::Logger& logger() { return logger_; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
    times_.clear();
  }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  base::Logger logger_;
};

}  // namespace tavo::upload::testutil
