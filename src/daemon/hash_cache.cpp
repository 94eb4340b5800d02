#include "daemon/hash_cache.h"

#include <sys/stat.h>

#include <functional>

#include "base/ascii.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/safe_dir.h"
#include "upload/mapping.h"

namespace tavo::daemon {
namespace {

// A stamp that never equals a file's: its content is hashed next time.
constexpr int64_t kUntrusted = INT64_MIN;

// What a record over the size limit is remembered with: no content's hash.
constexpr HashCache::Digest kUnread{};

// Whether the upload refuses the file unread, so that its content does not
// matter: a JSON record over the limit.
bool refusedUnread(const std::string& path, uint64_t size) {
  return size > upload::MaxJSONRecordSize && base::AsciiLower(base::Extension(path)) == ".json";
}

// The bytes a hashing of `file` reads: its allocated blocks, or its size
// when that is less.
uint64_t dataBytesOf(const base::WatchedFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return file.size();
  return std::min<uint64_t>(file.size(), static_cast<uint64_t>(st.st_blocks) * 512);
}

}  // namespace

base::Result<HashCache::Digest> hashFile(const std::string& path, const std::stop_token& stop) {
  auto file = base::WatchedFile::Open(path);
  if (!file) return file.error();
  return base::DataDigest(*file, stop);
}

bool HashCache::Changed(const std::string& path, const async::CancelToken& ctx) {
  auto look = Look(path, ctx);
  if (const bool* answer = std::get_if<bool>(&look)) return *answer;
  return Finish(std::get<Pending>(look), ctx);
}

std::variant<bool, HashCache::Pending> HashCache::Look(const std::string& path,
                                                       const async::CancelToken& ctx) {
  // Read before the file's status: a change in this tick or later may
  // carry this very time, so a stamp not older than it is not trusted.
  const int64_t before = base::FileClockNowNs();
  auto file = base::WatchedFile::Open(path);
  if (!file) return failed(path, file.error(), ctx);
  base::FileStamp stamp = file->stamp();
  if (unchanged(path, stamp)) return false;
  if (refusedUnread(path, file->size())) {
    if (stamp.ctimeNs >= before || stamp.mtimeNs >= before) stamp.ctimeNs = kUntrusted;
    return record(path, stamp, kUnread, /*unread=*/true);
  }
  const uint64_t data = dataBytesOf(*file);
  return Pending{path, std::move(*file), stamp, before, data};
}

bool HashCache::Finish(Pending& pending, const async::CancelToken& ctx) {
  auto digest = base::DataDigest(pending.file, ctx.stop_token());
  if (!digest) return failed(pending.path, digest.error(), ctx);
  ++hashed_;
  base::FileStamp stamp = pending.stamp;
  if (stamp.ctimeNs >= pending.lookedAtNs || stamp.mtimeNs >= pending.lookedAtNs) {
    stamp.ctimeNs = kUntrusted;
  }
  return record(pending.path, stamp, *digest);
}

bool HashCache::failed(const std::string& path, const base::Error& err,
                       const async::CancelToken& ctx) {
  if (base::IsCancelled(err)) {
    log_.Warn("Pending file not uploaded",
              {{"file", path}, {"reason", ctx.Err().Message()}, {"status", "cancelled"}});
    return false;
  }
  if (base::IsNotRegularFile(err)) {
    base::LogSkippedNotRegular(log_, path);
    return false;
  }
  log_.Warn("HashCache: failed to hash file, assuming changed",
            {{"file", path}, {"error", err.Message()}});
  return true;
}

// Whether `path` has an entry whose stamp is `stamp`: its content is the
// one recorded, unread.
bool HashCache::unchanged(const std::string& path, const base::FileStamp& stamp) {
  std::lock_guard lock(mu_);
  if (slots_.empty()) return false;
  const uint32_t at = slots_[probe(path)];
  if (at == kEmpty || !(entries_[at - 1].stamp == stamp)) return false;
  log_.Debug("HashCache: content unchanged, skipping",
             {{"file", path}, {"hash", base::Sha256Hex(entries_[at - 1].digest)}});
  return true;
}

// Records `digest` and `stamp` for `path` and tells whether the content
// changed; an `unread` file (kUnread) has changed whenever it is recorded,
// as its stamp was not the one recorded.
bool HashCache::record(const std::string& path, const base::FileStamp& stamp, const Digest& digest,
                       bool unread) {
  std::lock_guard lock(mu_);
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t slot = probe(path);
  if (slots_[slot] == kEmpty) {
    insert(slot, path, stamp, digest);
    return true;
  }
  // Record the new hash whatever the comparison says.
  Entry& e = entries_[slots_[slot] - 1];
  const bool same = !unread && e.digest == digest;
  e.digest = digest;
  e.stamp = stamp;
  if (same) {
    log_.Debug("HashCache: content unchanged, skipping",
               {{"file", path}, {"hash", base::Sha256Hex(digest)}});
  }
  return !same;
}

void HashCache::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (slots_.empty()) return;
  const std::size_t slot = probe(path);
  if (slots_[slot] != kEmpty) erase(slot);
}

std::size_t HashCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t HashCache::home(std::string_view path) const {
  return std::hash<std::string_view>{}(path) & (slots_.size() - 1);
}

std::size_t HashCache::probe(std::string_view path) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(path);
  while (slots_[i] != kEmpty && pathOf(entries_[slots_[i] - 1]) != path) i = (i + 1) & mask;
  return i;
}

void HashCache::insert(std::size_t slot, const std::string& path, const base::FileStamp& stamp,
                       const Digest& digest) {
  if (garbage_ > paths_.size() / 2 && garbage_ > 64 * 1024) compactPaths();
  entries_.push_back(
      {static_cast<uint32_t>(paths_.size()), static_cast<uint32_t>(path.size()), stamp, digest});
  paths_ += path;
  slots_[slot] = static_cast<uint32_t>(entries_.size());
}

// Linear probing without tombstones: the entries after the freed slot that
// would be found through it move back. The last entry then fills the hole
// in the entry array, so that stays dense too.
void HashCache::erase(std::size_t slot) {
  const std::size_t mask = slots_.size() - 1;
  const uint32_t gone = slots_[slot] - 1;
  garbage_ += entries_[gone].pathLength;
  for (std::size_t i = slot, j = slot;;) {
    j = (j + 1) & mask;
    if (slots_[j] == kEmpty) {
      slots_[i] = kEmpty;
      break;
    }
    const std::size_t k = home(pathOf(entries_[slots_[j] - 1]));
    // Move j back to i unless its home lies cyclically in (i, j].
    if (((j > i) && (k <= i || k > j)) || ((j < i) && (k <= i && k > j))) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
  if (gone != last) {
    std::size_t at = home(pathOf(entries_[last]));
    while (slots_[at] != last + 1) at = (at + 1) & mask;
    entries_[gone] = entries_[last];
    slots_[at] = gone + 1;
  }
  entries_.pop_back();
}

void HashCache::grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, 2 * old.size()), kEmpty);
  const std::size_t mask = slots_.size() - 1;
  for (uint32_t at : old) {
    if (at == kEmpty) continue;
    std::size_t i = home(pathOf(entries_[at - 1]));
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = at;
  }
}

// Paths of removed entries are dropped once they make up half the buffer.
void HashCache::compactPaths() {
  std::string kept;
  kept.reserve(paths_.size() - garbage_);
  for (Entry& e : entries_) {
    const std::string_view p = pathOf(e);
    e.pathOffset = static_cast<uint32_t>(kept.size());
    kept += p;
  }
  paths_.swap(kept);
  garbage_ = 0;
}

std::unique_ptr<HashCache> NewHashCache() { return std::make_unique<HashCache>(); }

}  // namespace tavo::daemon
