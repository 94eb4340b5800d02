// The process log: structured text records on standard output.
//
//   time=2025-03-14T09:26:53.089+01:00 level=INFO msg="Starting tavo-connect daemon"
//
// One line per record, written with a single write(2) under the logger's
// mutex so that records of concurrent tasks never mix. Records below INFO
// are dropped before they are formatted.
//
// When the output is the journal (systemd started the process with standard
// output connected to journald, and JOURNAL_STREAM names that stream), each
// line starts with the journal's priority prefix: "<3>" for ERROR, "<4>" for
// WARN, "<6>" for INFO, "<7>" for DEBUG. journald strips it and stores the
// record's text unchanged at that priority.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace tavo::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// One attribute: a key and a text or integer value. Attributes only borrow
/// their strings; they live for the duration of one Log call.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<int64_t>(v)) {}
  Attr(std::string_view k, long v) : key(k), value(static_cast<int64_t>(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(static_cast<int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, int64_t> value;
};

/// Appends `text` to `out`, quoted and escaped when the log format requires
/// it (empty, space, '=', '"', control characters, invalid UTF-8, Unicode
/// spaces or non-printable characters).
void AppendLogText(std::string& out, std::string_view text);

/// Formats a time as 2025-03-14T09:26:53.089+01:00 (or ...Z at offset 0) in
/// the process's local time zone; milliseconds are truncated.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

class Logger {
 public:
  /// Receives each finished line (with its line feed), under the mutex.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Writes to file descriptor `fd` (standard output for the process log).
  /// Whether lines carry the journal's priority prefix is decided here, once:
  /// only when `fd` is the stream JOURNAL_STREAM names.
  explicit Logger(int fd);
  /// Writes to `sink`; `clock` defaults to the system clock. For tests.
  explicit Logger(Sink sink, Clock clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

  /// Formats one record without the minimum-level check (for tests).
  std::string Format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  Sink sink_;
  Clock clock_;
  bool journalPrefix_ = false;
  std::mutex mu_;
};

/// True when `journalStream` (the value of JOURNAL_STREAM, "<device>:<inode>"
/// in decimal; may be null) names the file that `fd` is open on.
bool IsJournalStream(int fd, const char* journalStream);

/// The process-wide logger, writing to standard output.
Logger& ProcessLog();

}  // namespace tavo::base
