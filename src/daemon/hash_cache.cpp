#include "daemon/hash_cache.h"

#include "base/safe_dir.h"

namespace tavo::daemon {
namespace {

// The 64 hexadecimal digits back to the digest's 32 bytes: the cache keeps
// one entry per file seen for the life of the daemon, so half the size
// counts.
HashCache::Digest toDigest(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  HashCache::Digest d{};
  for (size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); ++i) {
    d[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return d;
}

}  // namespace

base::Result<std::string> hashFile(const std::string& path, const std::stop_token& stop) {
  auto file = base::WatchedFile::Open(path);
  if (!file) return file.error();
  return base::Sha256Fd(file->fd(), path, stop);
}

bool HashCache::Changed(const std::string& path, const async::CancelToken& ctx) {
  auto hash = hashFile(path, ctx.stop_token());
  if (!hash.ok() && base::IsCancelled(hash.error())) {
    log_.Warn("Pending file not uploaded",
              {{"file", path}, {"reason", ctx.Err().Message()}, {"status", "cancelled"}});
    return false;
  }
  if (!hash.ok() && base::IsNotRegularFile(hash.error())) {
    base::LogSkippedNotRegular(log_, path);
    return false;
  }
  if (!hash.ok()) {
    log_.Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", hash.error().Message()}});
    return true;
  }
  const Digest digest = toDigest(*hash);
  std::lock_guard lock(mu_);
  auto [it, inserted] = hashes_.try_emplace(path, digest);
  if (inserted) return true;
  // Record the new hash whatever the comparison says.
  bool same = it->second == digest;
  it->second = digest;
  if (same) {
    log_.Debug("HashCache: content unchanged, skipping", {{"file", path}, {"hash", *hash}});
  }
  return !same;
}

void HashCache::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  hashes_.erase(path);
}

std::unique_ptr<HashCache> NewHashCache() { return std::make_unique<HashCache>(); }

}  // namespace tavo::daemon
