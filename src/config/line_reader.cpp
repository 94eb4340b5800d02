/*
 * Hands out lines, newline included, from a buffered descriptor. The bytes between pos_ and end_
 * are read but not yet returned, and they carry over to the next call.
 */
#include "config/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::config {

LineReader stdinReader(STDIN_FILENO);

bool LineReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    // A last line without a newline still counts: "a\nb" gives "a\n", then "b", then false. A read
    // error ends the input in the same way.
    if (pos_ == end_ && !fill()) return !line.empty();
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl != nullptr) return true;
  }
}

}  // namespace tavo::config
