// A buffered line reader over a file descriptor, and the one reader over
// standard input that every prompt of the program shares.
#pragma once

#include <cstddef>
#include <string>

namespace tavo::config {

/// Reads text line by line through a 4096-byte buffer. Lines may be of any
/// length. Not safe for use from several threads at once.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  /// Reads from `fd`, which it borrows (never closes).
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Replaces `line` with the text up to and including the next '\n'.
  /// Returns true when at least one character was read: a whole line, or
  /// the characters before end of input or a read error. Returns false with
  /// `line` empty when end of input or an error comes first. End of input is
  /// not remembered: the next call reads from the descriptor again (a
  /// terminal can go on after Ctrl-D).
  bool ReadLine(std::string& line);

 private:
  // Refills the buffer; false at end of input or on an error.
  bool fill();

  int fd_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
};

/// The process-wide reader over standard input, made when the process
/// starts. Because all prompts share it, answers typed ahead or piped in are
/// consumed one line per prompt, in prompt order.
extern LineReader stdinReader;

}  // namespace tavo::config
