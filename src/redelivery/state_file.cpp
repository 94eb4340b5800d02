#include "redelivery/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>

#include "base/safe_dir.h"

namespace tavo::redelivery {
namespace {

// Dead lines tolerated beyond the live entries before the file is written
// anew: compaction then costs at most a constant per change.
constexpr size_t kCompactionMargin = 1024;

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string FramedLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 10);
  appendHex(out, crc32(line), 8);
  out += ' ';
  out += line;
  out += '\n';
  return out;
}

namespace {

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      appendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return !out.empty();
}

// Splits off the next space-separated field of `rest`.
std::string_view field(std::string_view& rest) {
  size_t sp = rest.find(' ');
  std::string_view f = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  return f;
}

template <typename T>
bool number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size() && !text.empty();
}

bool digestOf(std::string_view hex, base::Sha256Digest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Applies one checked line to `entries`; false for a line that does not
// parse (it is skipped like a damaged one).
bool apply(std::string_view line, std::map<uint64_t, Entry>& entries) {
  std::string_view rest = line;
  std::string_view op = field(rest);
  uint64_t id = 0;
  if (!number(field(rest), id)) return false;
  if (op == "D") return entries.erase(id), true;
  if (op == "Q") {
    auto it = entries.find(id);
    if (it == entries.end() || !number(field(rest), it->second.copiedAt)) return false;
    it->second.queued = true;
    return true;
  }
  if (op != "A") return false;
  Entry e;
  e.id = id;
  std::string_view kind = field(rest);
  if (kind != "j" && kind != "p") return false;
  e.kind = kind == "p" ? upload::BodyKind::PDFForm : upload::BodyKind::JSONRecord;
  if (!digestOf(field(rest), e.digest) || !number(field(rest), e.failedAt)) return false;
  if (!unescapePath(rest, e.path)) return false;
  entries[id] = std::move(e);
  return true;
}

// A line "<crc> <rest>" whose checksum holds: its rest; else empty.
std::string_view checked(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return {};
  uint32_t crc = 0;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
  if (ec != std::errc{} || ptr != line.data() + 8) return {};
  std::string_view rest = line.substr(9);
  return crc32(rest) == crc ? rest : std::string_view{};
}

// Whether `framed` (whole lines) adds an entry. Only additions are synced
// at once: a line that queues or strikes an entry and is lost to a power
// cut leaves the entry waiting, and sending it again costs one request,
// while a sync for every strike would bound a drain after an outage to the
// disk's syncs per second (a few hundred on an SD card).
bool hasAdd(std::string_view framed) {
  for (size_t at = 0; at < framed.size();) {
    if (at + 11 <= framed.size() && framed.compare(at + 9, 2, "A ") == 0) return true;
    size_t nl = framed.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

std::string stampNow() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

}  // namespace

std::string AddLine(const Entry& e) {
  std::string line = "A " + std::to_string(e.id) +
                     (e.kind == upload::BodyKind::PDFForm ? " p " : " j ") +
                     base::Sha256Hex(e.digest) + " " + std::to_string(e.failedAt) + " ";
  line += escapePath(e.path);
  return line;
}

std::string QueueLine(uint64_t id, int64_t copiedAt) {
  return "Q " + std::to_string(id) + " " + std::to_string(copiedAt);
}

std::string StrikeLine(uint64_t id) { return "D " + std::to_string(id); }

StateFile::StateFile(std::string dir, std::string name, base::Logger& log)
    : dir_(std::move(dir)), name_(std::move(name)), path_(dir_ + "/" + name_), log_(log) {}

size_t StateFile::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Entry> StateFile::Load() {
  auto dir = base::OpenDirNoForeignLinks(dir_);
  if (!dir.ok()) return {};  // never written (or not reachable: the first write says so)
  base::UniqueFd fd(::openat(dir->get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return {};
  struct stat st {};
  base::Error why("");
  if (!fd.valid()) {
    why = base::SysError("open", path_, errno);
  } else if (::fstat(fd.get(), &st) != 0) {
    why = base::SysError("stat", path_, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    why = base::Error(path_ + ": not a regular file of uid " + std::to_string(::geteuid()));
  }
  std::map<uint64_t, Entry> entries;
  size_t lines = 0;
  bool torn = false;
  if (why.Message().empty()) {
    std::string carry;
    char buf[64 * 1024];
    bool header = false;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = base::SysError("read", path_, errno);
        break;
      }
      if (n == 0) break;
      carry.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(carry.data() + start, nl - start);
        if (!header) {
          if (std::string(line) + "\n" != StateFileHeader) break;
          header = true;
          continue;
        }
        ++lines;
        // A damaged line (a power cut during its write) is skipped.
        if (std::string_view rest = checked(line); !rest.empty()) apply(rest, entries);
      }
      if (!header) {
        why = base::Error(path_ + ": not a redelivery state file");
        break;
      }
      carry.erase(0, start);
    }
    torn = why.Message().empty() && !carry.empty();
    if (why.Message().empty() && !header)
      why = base::Error(path_ + ": not a redelivery state file");
  }
  if (!why.Message().empty()) {
    setAside(dir->get(), why);
    return {};
  }
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& [id, e] : entries) {
    e.queued = true;  // its upload ended with the run that wrote it
    e.fromEarlierRun = true;
    out.push_back(std::move(e));
  }
  std::lock_guard lock(mu_);
  live_ = out.size();
  lines_ = lines;
  // A torn last line would swallow the next one appended: write anew.
  broken_ = torn;
  return out;
}

void StateFile::setAside(int dir, const base::Error& why) {
  std::string dest = name_ + ".unreadable-" + stampNow();
  std::string destPath = dir_ + "/" + dest;
  if (::renameat(dir, name_.c_str(), dir, dest.c_str()) != 0) {
    destPath = base::SysError("rename", path_, errno).Message();
  }
  log_.Error("Redelivery state unreadable, set aside",
             {{"file", path_}, {"dest", destPath}, {"error", why.Message()}});
}

bool StateFile::Append(std::string_view line, size_t live) {
  std::lock_guard lock(mu_);
  pending_ += FramedLine(line);
  live_ = live;
  return !flushing_;
}

void StateFile::Flush(const Snapshot& snapshot) {
  {
    std::lock_guard lock(mu_);
    if (flushing_) return;
    flushing_ = true;
  }
  for (;;) {
    std::string data;
    enum { Append, Whole, Remove } how;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty() && !broken_) {
        flushing_ = false;
        return;
      }
      // Live entries take two lines each (added, queued): a file more than
      // twice that is written anew, so that rewrites cost a constant per
      // change however the list grows or shrinks.
      how = live_ == 0                                          ? Remove
            : broken_ || lines_ > 4 * live_ + kCompactionMargin ? Whole
                                                                : Append;
      if (how != Whole) data.swap(pending_);
    }
    base::Status st = base::Ok();
    size_t written = 0;
    if (how == Remove) {
      st = removeFile();
    } else if (how == Append) {
      written = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
      st = writeLocked(data, /*sync=*/hasAdd(data));
    } else {
      // Everything queued so far is in the snapshot; what comes after it
      // is appended after it.
      st = rewrite(snapshot, written);
    }
    std::lock_guard lock(mu_);
    if (!st.ok()) {
      broken_ = true;
      flushing_ = false;
      if (!failedLogged_) {
        log_.Error("Failed to write redelivery state",
                   {{"file", path_}, {"error", st.error().Message()}});
      }
      failedLogged_ = true;
      return;
    }
    failedLogged_ = false;
    broken_ = false;
    lines_ = how == Append ? lines_ + written : written;
  }
}

base::Result<int> StateFile::dirFd() {
  if (dir_fd_.valid()) return dir_fd_.get();
  // The state is root's: its directory is made private, and a link that
  // another user owns on the way is never followed.
  std::string parent = base::ParentDir(dir_);
  std::string leaf(base::BaseName(dir_));
  auto up = base::OpenDirNoForeignLinks(parent, base::MissingDirs::Create);
  if (!up.ok()) return up.error();
  if (::mkdirat(up->get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SysError("mkdir", dir_, errno);
  }
  base::UniqueFd fd(
      ::openat(up->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", dir_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", dir_, errno);
  if (st.st_uid != ::geteuid()) {
    return base::Error(dir_ + ": owned by uid " + std::to_string(st.st_uid) + ", not " +
                       std::to_string(::geteuid()));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return base::SysError("chmod", dir_, errno);
  }
  dir_fd_ = std::move(fd);
  return dir_fd_.get();
}

base::Result<int> StateFile::appendFd() {
  if (file_fd_.valid()) return file_fd_.get();
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  base::UniqueFd fd(
      ::openat(*dir, name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::SysError("open", path_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path_, errno);
  if (st.st_size == 0) {
    if (int e = base::WriteAll(fd.get(), StateFileHeader); e != 0) {
      return base::SysError("write", path_, e);
    }
  }
  file_fd_ = std::move(fd);
  return file_fd_.get();
}

base::Status StateFile::writeLocked(const std::string& data, bool sync) {
  auto fd = appendFd();
  if (!fd.ok()) return fd.error();
  if (int e = base::WriteAll(*fd, data); e != 0) {
    // A part of the data may be in the file: the next write starts anew.
    file_fd_.reset();
    return base::SysError("write", path_, e);
  }
  if (sync && ::fdatasync(*fd) != 0) {
    int e = errno;
    file_fd_.reset();
    return base::SysError("sync", path_, e);
  }
  return base::Ok();
}

base::Status StateFile::rewrite(const Snapshot& snapshot, size_t& lines) {
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  file_fd_.reset();
  const std::string tmp = name_ + ".tmp";
  ::unlinkat(*dir, tmp.c_str(), 0);
  base::UniqueFd fd(
      ::openat(*dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::SysError("open", path_, errno);
  auto fail = [&](const char* op, int e) {
    ::unlinkat(*dir, tmp.c_str(), 0);
    return base::SysError(op, path_, e);
  };
  // Written in pieces of 64 KiB: a long list is never held as text.
  std::string buf;
  int err = 0;
  size_t newlines = 0;
  auto put = [&](std::string_view piece) {
    newlines += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
    buf.append(piece);
    if (buf.size() < 64 * 1024) return;
    if (err == 0) err = base::WriteAll(fd.get(), buf);
    buf.clear();
  };
  // Everything queued so far is in the snapshot; what comes after it is
  // appended after it.
  snapshot(put, [this] {
    std::lock_guard lock(mu_);
    pending_.clear();
  });
  if (err == 0) err = base::WriteAll(fd.get(), buf);
  if (err != 0) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::renameat(*dir, tmp.c_str(), *dir, name_.c_str()) != 0) return fail("rename", errno);
  ::fsync(*dir);
  lines = newlines - 1;  // the header is no change
  return base::Ok();
}

base::Status StateFile::removeFile() {
  file_fd_.reset();
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  if (::unlinkat(*dir, name_.c_str(), 0) != 0 && errno != ENOENT) {
    return base::SysError("remove", path_, errno);
  }
  ::fsync(*dir);
  return base::Ok();
}

}  // namespace tavo::redelivery
