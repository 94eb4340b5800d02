#include "state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>

#include "base/safe_dir.h"
#include "state/state_dir.h"

namespace tavo::state {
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
    int64_t copiedAt = 0;
    if (it == entries.end() || !number(field(rest), copiedAt)) return false;
    Entry& e = it->second;
    e.copiedAt = copiedAt;
    e.queued = true;
    // The stamp and the copy's name, when there are some (a line without
    // them reads as before).
    std::string_view stampText = field(rest);
    uint64_t stamp = 0;
    auto [ptr, ec] =
        std::from_chars(stampText.data(), stampText.data() + stampText.size(), stamp, 16);
    e.stamp = ec == std::errc{} && ptr == stampText.data() + stampText.size() ? stamp : 0;
    if (!rest.empty() && !unescapePath(rest, e.copyName)) e.copyName.clear();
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

std::string QueueLine(uint64_t id, int64_t copiedAt, uint64_t stamp, std::string_view copyName) {
  std::string line = "Q " + std::to_string(id) + " " + std::to_string(copiedAt);
  if (stamp != 0 || !copyName.empty()) {
    line += ' ';
    appendHex(line, stamp, 16);
  }
  if (!copyName.empty()) {
    line += ' ';
    line += escapePath(copyName);
  }
  return line;
}

uint64_t StampKey(const base::FileStamp& st) {
  // FNV-1a over the fields, then a final mix: two stamps of one file that
  // differ in any field differ here but for a chance of 2^-64.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t v : {st.device, st.inode, st.size, static_cast<uint64_t>(st.mtimeNs),
                     static_cast<uint64_t>(st.ctimeNs)}) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

std::string StrikeLine(uint64_t id) { return "D " + std::to_string(id); }

bool StateReader::Feed(std::string_view piece) {
  if (bad_) return false;
  // Only the part after the last line feed is carried to the next piece.
  for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
    bool ok;
    if (skipping_) {
      // The end of a line too long to be an entry's: it counts as damaged.
      skipping_ = false;
      ++lines_;
      continue;
    }
    if (carry_.empty()) {
      ok = line(piece.substr(0, nl));
    } else {
      carry_.append(piece.substr(0, nl));
      ok = line(carry_);
      carry_.clear();
    }
    if (!ok) {
      bad_ = true;
      return false;
    }
  }
  if (skipping_) return true;
  if (header_ && carry_.size() + piece.size() > MaxStateLine) {
    // No entry's line is this long: what is left of it is not kept.
    carry_.clear();
    carry_.shrink_to_fit();
    skipping_ = true;
    return true;
  }
  carry_.append(piece);
  // The header is short: a longer first line is no header.
  if (!header_ && carry_.size() >= StateFileHeader.size()) {
    bad_ = true;
    return false;
  }
  return true;
}

bool StateReader::line(std::string_view text) {
  if (!header_) {
    header_ =
        text.size() + 1 == StateFileHeader.size() && StateFileHeader.substr(0, text.size()) == text;
    return header_;
  }
  ++lines_;
  if (std::string_view rest = checked(text); !rest.empty()) apply(rest, entries_);
  return true;
}

StateFile::StateFile(std::string dir, std::string name, base::Logger& log,
                     std::chrono::milliseconds retryGap)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(dir_ + "/" + name_),
      log_(log),
      retryGap_(retryGap) {}

size_t StateFile::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool StateFile::Failing() const {
  std::lock_guard lock(mu_);
  return failing_;
}

std::vector<Entry> StateFile::Load() {
  auto dir = base::OpenDirNoForeignLinks(dir_);
  if (!dir.ok()) return {};  // never written (or not reachable: the first write says so)
  base::UniqueFd fd(::openat(dir->get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return {};
  struct stat st {};
  std::optional<base::Error> why;
  StateReader reader;
  if (!fd.valid()) {
    why = base::SysError("open", path_, errno);
  } else if (::fstat(fd.get(), &st) != 0) {
    why = base::SysError("stat", path_, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    why = base::Error(path_ + ": not a regular file of uid " + std::to_string(::geteuid()));
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = base::SysError("read", path_, errno);
      if (n <= 0 || !reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    if (!why && !reader.HasHeader()) why = base::Error(path_ + ": not a redelivery state file");
  }
  if (why) {
    setAside(dir->get(), *why);
    return {};
  }
  std::vector<Entry> out;
  out.reserve(reader.Entries().size());
  for (auto& [id, e] : reader.Entries()) {
    e.copyUnknown = !e.queued;  // the line of its end was lost
    e.queued = true;            // its upload ended with the run that wrote it
    e.fromEarlierRun = true;
    out.push_back(std::move(e));
  }
  std::lock_guard lock(mu_);
  live_ = out.size();
  lines_ = reader.Lines();
  onDisk_ = true;
  // A torn last line would swallow the next one appended: write anew.
  broken_ = reader.Torn();
  return out;
}

void StateFile::setAside(int dir, const base::Error& why) {
  std::string dest = name_ + ".unreadable-" + stampNow();
  std::string destPath = dir_ + "/" + dest;
  if (::renameat(dir, name_.c_str(), dir, dest.c_str()) != 0) {
    destPath = base::SysError("rename", path_, errno).Message();
  } else if (int e = SyncDir(dir); e != 0) {
    destPath = base::SysError("sync", dir_, e).Message();
  }
  log_.Error("Redelivery state unreadable, set aside",
             {{"file", path_}, {"dest", destPath}, {"error", why.Message()}});
}

bool StateFile::Append(std::string_view line, size_t live) {
  std::lock_guard lock(mu_);
  pending_ += FramedLine(line);
  ++pendingLines_;
  if (line.substr(0, 2) == "A ") ++pendingAdds_;
  ++appended_;
  live_ = live;
  return !flushing_;
}

StateFile::Write StateFile::nextWriteLocked(bool durable) const {
  if (live_ == 0) return onDisk_ || pendingLines_ > 0 ? Write::Remove : Write::None;
  // Live entries take two lines each (added, queued), and a fresh stamp
  // may add one: a file past four times that is written anew, so that rewrites cost a
  // constant per change however the list grows or shrinks.
  if (broken_ || lines_ + pendingLines_ > 4 * live_ + kCompactionMargin) return Write::Whole;
  if (pendingLines_ > 0) return Write::Append;
  if (durable && synced_ < written_) return Write::Sync;
  return Write::None;
}

bool StateFile::Flush(const Snapshot& snapshot, bool durable) {
  std::unique_lock lock(mu_);
  const uint64_t want = appended_;
  auto done = [&] { return durable ? synced_ >= want : written_ >= want; };
  while (flushing_) {
    if (!durable) return false;  // the writer under way takes these lines too
    idle_.wait(lock);
  }
  if (done() && !broken_) return true;
  // During a spell of failures a change waits for the next try, unless it
  // must be durable or empties the list (a removal needs no space).
  if (failing_ && !durable && live_ != 0 &&
      std::chrono::steady_clock::now() - lastTry_ < retryGap_) {
    return false;
  }
  flushing_ = true;
  for (Write how; (how = nextWriteLocked(durable)) != Write::None;) {
    if (!writeLocked(how, snapshot, durable, lock)) break;
  }
  flushing_ = false;
  idle_.notify_all();
  return done();
}

// One write `how`, with `lock` released while the disk is written; false
// when it failed.
bool StateFile::writeLocked(Write how, const Snapshot& snapshot, bool durable,
                            std::unique_lock<std::mutex>& lock) {
  std::string data;
  size_t lines = 0, adds = 0;
  uint64_t upto = appended_;
  if (how == Write::Append || how == Write::Remove) {
    data.swap(pending_);
    lines = std::exchange(pendingLines_, 0);
    adds = std::exchange(pendingAdds_, 0);
  }
  lock.unlock();
  base::Status st = base::Ok();
  size_t written = lines;
  const bool sync = how != Write::Append || adds > 0 || durable;
  switch (how) {
    case Write::Append:
      st = append(data, sync);
      break;
    case Write::Whole:
      st = rewrite(snapshot, written, upto);
      break;
    case Write::Remove:
      st = removeFile();
      written = 0;
      break;
    case Write::Sync:
      st = syncFile();
      break;
    case Write::None:
      break;
  }
  lock.lock();
  lastTry_ = std::chrono::steady_clock::now();
  if (!st.ok()) {
    if (how == Write::Append) {
      // Still to be written: in front of what came meanwhile.
      pending_.insert(0, data);
      pendingLines_ += lines;
      pendingAdds_ += adds;
    } else {
      // The lines this write took are gone with it (or, after a failed
      // sync, may be): the file is written anew from the list.
      broken_ = true;
    }
    failedLocked(st.error());
    return false;
  }
  if (failing_) log_.Info("Redelivery state written again", {{"file", path_}});
  failing_ = false;
  written_ = upto;
  if (sync) synced_ = upto;
  if (how == Write::Append) lines_ += written;
  if (how == Write::Whole || how == Write::Remove) lines_ = written;
  if (how == Write::Whole || how == Write::Remove) broken_ = false;
  onDisk_ = how != Write::Remove;
  return true;
}

void StateFile::failedLocked(const base::Error& err) {
  // Lines queued past what a rewrite would write are not worth keeping:
  // the next write is a rewrite of the list instead.
  if (pendingLines_ > 3 * live_ + kCompactionMargin) {
    pending_.clear();
    pending_.shrink_to_fit();
    pendingLines_ = pendingAdds_ = 0;
    broken_ = true;
  }
  if (failing_) return;
  failing_ = true;
  const size_t unsaved = broken_ ? live_ : pendingAdds_;
  log_.Error(
      "Failed to write redelivery state",
      {{"file", path_}, {"error", err.Message()}, {"unsaved", static_cast<long long>(unsaved)}});
}

base::Result<int> StateFile::dirFd() {
  if (dir_fd_.valid()) return dir_fd_.get();
  auto dir = OpenStateDir(dir_);
  if (!dir.ok()) return dir.error();
  dir_fd_ = std::move(*dir);
  return dir_fd_.get();
}

base::Result<int> StateFile::appendFd() {
  if (file_fd_.valid()) return file_fd_.get();
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::openat(*dir, name_.c_str(), kFlags));
  bool created = false;
  if (!fd.valid() && errno == ENOENT) {
    fd = base::UniqueFd(::openat(*dir, name_.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    created = fd.valid();
  }
  if (!fd.valid()) return base::SysError("open", path_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path_, errno);
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ == 0) {
    if (int e = base::WriteAll(fd.get(), StateFileHeader); e != 0) {
      ::ftruncate(fd.get(), 0);
      return base::SysError("write", path_, e);
    }
    size_ = StateFileHeader.size();
  }
  if (created) {
    // The new name survives a power cut only once the directory is synced
    // (the file's own lines are synced as they are written).
    if (::fsync(*dir) != 0) return base::SysError("sync", dir_, errno);
  }
  file_fd_ = std::move(fd);
  return file_fd_.get();
}

base::Status StateFile::append(const std::string& data, bool sync) {
  auto fd = appendFd();
  if (!fd.ok()) return fd.error();
  if (int e = base::WriteAll(*fd, data); e != 0) {
    // A part of the data may be in the file: cut it off again (that needs
    // no space), so that the next try appends whole lines after whole
    // lines. If even that fails, the file is written anew next time.
    if (::ftruncate(*fd, static_cast<off_t>(size_)) != 0) {
      std::lock_guard lock(mu_);
      broken_ = true;
    }
    file_fd_.reset();
    return base::SysError("write", path_, e);
  }
  size_ += data.size();
  if (sync && ::fdatasync(*fd) != 0) {
    int e = errno;
    file_fd_.reset();
    // What the kernel did not get onto the disk may be lost: write anew.
    std::lock_guard lock(mu_);
    broken_ = true;
    return base::SysError("sync", path_, e);
  }
  return base::Ok();
}

base::Status StateFile::syncFile() {
  auto fd = appendFd();
  if (!fd.ok()) return fd.error();
  if (::fdatasync(*fd) != 0) return base::SysError("sync", path_, errno);
  return base::Ok();
}

base::Status StateFile::rewrite(const Snapshot& snapshot, size_t& lines, uint64_t& upto) {
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  file_fd_.reset();
  size_t newlines = 0;
  base::Status st = ReplaceStateFile(*dir, name_, path_, dir_, [&](int fd) {
    // Written in pieces of 64 KiB: a long list is never held as text.
    std::string buf;
    int err = 0;
    auto put = [&](std::string_view piece) {
      newlines += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
      buf.append(piece);
      if (buf.size() < 64 * 1024) return;
      if (err == 0) err = base::WriteAll(fd, buf);
      buf.clear();
    };
    // Everything queued so far is in the snapshot; what comes after it is
    // appended after it.
    snapshot(put, [this, &upto] {
      std::lock_guard lock(mu_);
      pending_.clear();
      pendingLines_ = pendingAdds_ = 0;
      upto = appended_;
    });
    return err != 0 ? err : base::WriteAll(fd, buf);
  });
  if (!st.ok()) return st;
  lines = newlines - 1;  // the header is no change
  return base::Ok();
}

base::Status StateFile::removeFile() {
  file_fd_.reset();
  auto dir = dirFd();
  if (!dir.ok()) return dir.error();
  if (::unlinkat(*dir, name_.c_str(), 0) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::SysError("remove", path_, errno);
  }
  if (::fsync(*dir) != 0) return base::SysError("sync", dir_, errno);
  return base::Ok();
}

}  // namespace tavo::state
