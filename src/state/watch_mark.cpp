#include "state/watch_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

#include "base/safe_dir.h"
#include "state/state_dir.h"
#include "state/state_file.h"

namespace tavo::state {
namespace {

// Far more than the file ever holds: a longer one is not ours.
constexpr size_t kMaxText = 256;

base::Error unreadable(const std::string& path, std::string_view why) {
  return base::Error(path + ": " + std::string(why), std::make_shared<MarkUnreadable>());
}

std::string markLine(MarkTime mark) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mark.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    secs -= 1;
    frac += 1000000000;
  }
  std::string digits = std::to_string(frac);
  return std::to_string(secs) + "." + std::string(9 - digits.size(), '0') + digits;
}

// The moment of a line "<seconds>.<9 digits>", or none.
std::optional<MarkTime> parseMark(std::string_view line) {
  size_t dot = line.find('.');
  if (dot == std::string_view::npos || line.size() - dot - 1 != 9) return std::nullopt;
  int64_t secs = 0, frac = 0;
  auto s = std::from_chars(line.data(), line.data() + dot, secs);
  auto f = std::from_chars(line.data() + dot + 1, line.data() + line.size(), frac);
  if (s.ec != std::errc{} || s.ptr != line.data() + dot || f.ec != std::errc{} ||
      f.ptr != line.data() + line.size() || dot == 0 || frac < 0) {
    return std::nullopt;
  }
  return MarkTime(std::chrono::duration_cast<MarkTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(frac)));
}

// The file's text, up to one byte more than a mark's text can be.
base::Result<std::string> readText(int fd, const std::string& path) {
  std::string text(kMaxText + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Error::Tag(base::SysError("read", path, errno),
                              std::make_shared<MarkUnreadable>());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// What a mark's line holds.
struct Parsed {
  MarkTime time;
  std::string boot;
  bool atStop = false;
};

// The mark in a file's `text` (read from `path`).
base::Result<Parsed> parseText(std::string_view view, const std::string& path) {
  if (view.size() > kMaxText || view.substr(0, WatchMarkHeader.size()) != WatchMarkHeader) {
    return unreadable(path, "not a watch mark");
  }
  std::string_view framed = view.substr(WatchMarkHeader.size());
  // "<crc32> <mark>\n": the line is checked by framing its text again.
  if (framed.size() < 10 || framed.back() != '\n' ||
      FramedLine(framed.substr(9, framed.size() - 10)) != framed) {
    return unreadable(path, "damaged watch mark");
  }
  std::string_view line = framed.substr(9, framed.size() - 10);
  std::string_view boot;
  if (size_t sp = line.find(' '); sp != std::string_view::npos) {
    boot = line.substr(sp + 1);
    line = line.substr(0, sp);
  }
  bool atStop = false;
  if (size_t sp = boot.find(' '); sp != std::string_view::npos) {
    atStop = boot.substr(sp + 1) == "stop";
    boot = boot.substr(0, sp);
  }
  auto mark = parseMark(line);
  if (!mark) return unreadable(path, "damaged watch mark");
  return Parsed{*mark, std::string(boot), atStop};
}

}  // namespace

std::string WatchMarkText(MarkTime mark, const std::string& bootId, bool atStop) {
  std::string line = markLine(mark);
  if (!bootId.empty()) line += " " + bootId;
  if (!bootId.empty() && atStop) line += " stop";
  return std::string(WatchMarkHeader) + FramedLine(line);
}

WatchMark::WatchMark(std::string dir, std::string name, std::string bootId, std::string runtimeDir)
    : name_(std::move(name)), bootId_(std::move(bootId)) {
  disk_.path = dir + "/" + name_;
  disk_.dir = std::move(dir);
  if (!runtimeDir.empty() && !bootId_.empty()) {
    runtime_.path = runtimeDir + "/" + name_;
    runtime_.dir = std::move(runtimeDir);
  }
}

base::Result<int> WatchMark::dirFd(Home& home, base::MissingDirs missing) {
  if (home.fd.valid()) return home.fd.get();
  auto dir = OpenStateDir(home.dir, missing);
  if (!dir.ok()) return dir.error();
  home.fd = std::move(*dir);
  return home.fd.get();
}

base::Result<std::optional<MarkTime>> WatchMark::Read() {
  markBoot_.clear();
  markAtStop_ = markKept_ = false;
  ranBefore_ = true;
  auto disk = readFrom(disk_, base::MissingDirs::Create);
  if (disk.ok() && !disk->has_value()) ranBefore_ = ranBefore(disk_.fd.get());
  std::optional<Found> found;
  if (auto kept = readKept()) {
    found = std::move(kept);
    markKept_ = ranBefore_ = true;
  } else if (!disk.ok()) {
    return disk.error();
  } else {
    found = std::move(*disk);
  }
  if (!found) return std::optional<MarkTime>();
  markBoot_ = found->boot;
  markAtStop_ = found->atStop;
  return std::optional<MarkTime>(found->time);
}

// The runtime copy when it is of this boot. The directory is not made for
// a read: nothing can be there then.
std::optional<WatchMark::Found> WatchMark::readKept() {
  if (runtime_.dir.empty()) return std::nullopt;
  auto kept = readFrom(runtime_, base::MissingDirs::Fail);
  keptThere_ = runtime_.fd.valid();
  if (!kept.ok() || !kept->has_value() || (*kept)->boot != bootId_) return std::nullopt;
  return std::move(**kept);
}

// The mark in `home`; none when there is no file.
base::Result<std::optional<WatchMark::Found>> WatchMark::readFrom(Home& home,
                                                                  base::MissingDirs missing) {
  auto dir = dirFd(home, missing);
  if (!dir.ok()) return dir.error();
  const std::string& path = home.path;
  base::UniqueFd fd(::openat(*dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<Found>();
    if (errno == ELOOP) {
      setAside(*dir);
      return unreadable(path, "not a regular file of uid " + std::to_string(::geteuid()));
    }
    return base::Error::Tag(base::SysError("open", path, errno),
                            std::make_shared<MarkUnreadable>());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    fd.reset();
    setAside(*dir);
    return unreadable(path, "not a regular file of uid " + std::to_string(::geteuid()));
  }
  auto text = readText(fd.get(), path);
  if (!text.ok()) return text.error();
  auto parsed = parseText(*text, path);
  if (!parsed.ok()) return parsed.error();
  return std::optional<Found>(Found{parsed->time, std::move(parsed->boot), parsed->atStop});
}

// Whether a start of an earlier run left its trace here (see RanBefore);
// leaves this start's when none did.
bool WatchMark::ranBefore(int dir) {
  const std::string started = name_ + ".started";
  if (::faccessat(dir, started.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
      ::faccessat(dir, "redelivery.log", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  base::UniqueFd fd(
      ::openat(dir, started.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) SyncDir(dir);
  return false;
}

// Moves what is in the mark's place aside (a directory there would refuse
// every write, and every start would catch up since boot). The rename needs
// no space; when it fails, the writes fail and say so.
void WatchMark::setAside(int dir) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string dest = name_ + ".unreadable-" + stamp;
  if (::renameat(dir, name_.c_str(), dir, dest.c_str()) == 0) SyncDir(dir);
}

base::Status WatchMark::Write(MarkTime mark, bool atStop) {
  const std::string text = WatchMarkText(mark, bootId_, atStop);
  base::Status disk = writeTo(disk_, text);
  if (disk.ok()) {
    dropKept();
    return disk;
  }
  // The disk keeps being tried (the owner writes again); meanwhile this
  // boot's copy holds the mark.
  if (runtime_.dir.empty() || !writeTo(runtime_, text).ok()) return disk;
  keptThere_ = true;
  return base::Error::Tag(disk.error(), std::make_shared<MarkKept>(runtime_.path));
}

base::Status WatchMark::writeTo(Home& home, const std::string& text) {
  auto dir = dirFd(home, base::MissingDirs::Create);
  if (!dir.ok()) return dir.error();
  return ReplaceStateFile(*dir, name_, home.path, home.dir,
                          [&text](int fd) { return base::WriteAll(fd, text); });
}

// The disk holds the mark again: a runtime copy left would count instead
// of it at the next start. Not synced: on a tmpfs there is nothing to
// sync, and a copy back after a power cut is of another boot.
void WatchMark::dropKept() {
  if (!keptThere_) return;
  auto dir = dirFd(runtime_, base::MissingDirs::Fail);
  if (!dir.ok() || ::unlinkat(*dir, name_.c_str(), 0) == 0 || errno == ENOENT) keptThere_ = false;
}

}  // namespace tavo::state
