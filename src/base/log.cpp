/*
 * Turns log calls into key=value text lines and hands each finished line to a sink. Logger::Log
 * drops low levels, has Format build the line from the clock, the level name and the escaped
 * texts, adds the journal prefix if the constructor decided on it, then calls the sink under the
 * mutex. Formatting runs outside that mutex, so it may read only state that stays fixed after
 * construction.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "base/escape.h"
#include "base/fs.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace tavo::base {
namespace {

// A backslash or DEL alone does not force quotes, although appendQuoted escapes both once
// something else does.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      ++i;
      continue;
    }
    size_t len;
    int r = DecodeRune(s.substr(i), len);
    if (r < 0 || !IsPrintableRune(r)) return true;
    i += len;
  }
  return false;
}

void appendHexEscape(std::string& out, char kind, unsigned value, int digits) {
  out += '\\';
  out += kind;
  AppendHex(out, value, digits);
}

// Bytes from 0x80 up are decoded as UTF-8, the rest handled singly. Quote and backslash come
// before the letter escapes, and what has no letter falls through to \x.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len;
      int r = DecodeRune(s.substr(i), len);
      if (r < 0) {
        // Only the one byte c is escaped here, so a failed decode must leave len at 1; a larger
        // len would skip bytes without a trace.
        appendHexEscape(out, 'x', c, 2);
      } else if (IsPrintableRune(r)) {
        out.append(s.substr(i, len));
      } else if (r <= 0xFFFF) {
        appendHexEscape(out, 'u', static_cast<unsigned>(r), 4);
      } else {
        appendHexEscape(out, 'U', static_cast<unsigned>(r), 8);
      }
      i += len;
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char letter = EscapeLetter(c)) {
      out += '\\';
      out += letter;
    } else if (c < 0x20 || c == 0x7F) {
      appendHexEscape(out, 'x', c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The journal's syslog-style priority for a level.
std::string_view journalPrefix(Level level) {
  switch (level) {
    case Level::Debug:
      return "<7>";
    case Level::Info:
      return "<6>";
    case Level::Warn:
      return "<4>";
    case Level::Error:
      return "<3>";
  }
  return "<6>";
}

// Parses a whole decimal number; false for anything else.
bool parseDecimal(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  // from_chars takes no leading space or plus sign and reports overflow in ec. The check on end
  // rejects trailing characters such as the x in "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Pads with zeros to at least `width` and never cuts: 7 at width 2 gives 07. The sign is dropped,
// so a caller that needs one writes it first.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value < 0 ? -value : value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

}  // namespace

void AppendLogText(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For ms = -1,
  // secs 0 and millis -1 become secs -1 and millis 999.
  if (millis < 0) millis += 1000, secs -= 1;
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(29);
  appendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  out += '.';
  appendDigits(out, millis, 3);
  // tm_gmtoff is in seconds east of UTC. For -9000 the offset is -150 minutes, printed as a minus
  // sign, 150 / 60 = 02 and 150 % 60 = 30.
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    appendDigits(out, (offset < 0 ? -offset : offset) / 60, 2);
    out += ':';
    appendDigits(out, (offset < 0 ? -offset : offset) % 60, 2);
  }
  return out;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view text(journalStream);
  size_t colon = text.find(':');
  unsigned long long dev = 0, ino = 0;
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), dev) ||
      !parseDecimal(text.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // Both numbers must match, because an inode number is unique only within its device.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

// The descriptor is captured by value and not closed by the logger, so it must stay open as long
// as the logger is used.
Logger::Logger(int fd)
    : sink_([fd](std::string_view line) { (void)WriteAll(fd, line); }),
      clock_([] { return std::chrono::system_clock::now(); }),
      journalPrefix_(IsJournalStream(fd, std::getenv("JOURNAL_STREAM"))) {}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced before Format can use
  // it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string Logger::Format(Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line = "time=";
  line += FormatLogTime(clock_());
  line += " level=";
  line += levelName(level);
  line += " msg=";
  AppendLogText(line, msg);
  // Attributes keep the caller's order, and repeated keys are all written.
  for (const Attr& a : attrs) {
    line += ' ';
    AppendLogText(line, a.key);
    line += '=';
    if (const auto* text = std::get_if<std::string_view>(&a.value)) {
      AppendLogText(line, *text);
    } else {
      line += std::to_string(std::get<int64_t>(a.value));
    }
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < static_cast<int>(Level::Info)) return;
  // Formatting before locking keeps the critical section short. Lines of concurrent callers can
  // therefore appear slightly out of time order, and a custom clock must tolerate concurrent
  // calls.
  std::string line = Format(level, msg, attrs);
  // The prefix joins the line itself, so both reach the sink in one call.
  if (journalPrefix_) line.insert(0, journalPrefix(level));
  std::lock_guard lock(mu_);
  sink_(line);
}

Logger& ProcessLog() {
  // Built on the first call, which is also when JOURNAL_STREAM is read; initialization of a local
  // static is thread-safe.
  static Logger logger(STDOUT_FILENO);
  return logger;
}

}  // namespace tavo::base
