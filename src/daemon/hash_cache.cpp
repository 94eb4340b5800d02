#include "daemon/hash_cache.h"

namespace tavo::daemon {

base::Result<std::string> hashFile(const std::string& path) {
  auto file = base::WatchedFile::Open(path);
  if (!file) return file.error();
  return base::Sha256Fd(file->fd(), path);
}

bool HashCache::Changed(const std::string& path) {
  auto hash = hashFile(path);
  if (!hash.ok() && base::IsNotRegularFile(hash.error())) {
    log_.Warn("Skipping file that is not a regular file", {{"file", path}});
    return false;
  }
  if (!hash.ok()) {
    log_.Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", hash.error().Message()}});
    return true;
  }
  std::lock_guard lock(mu_);
  auto [it, inserted] = hashes_.try_emplace(path, *hash);
  if (inserted) return true;
  // Record the new hash whatever the comparison says.
  bool same = it->second == *hash;
  it->second = std::move(*hash);
  if (same) {
    log_.Debug("HashCache: content unchanged, skipping", {{"file", path}, {"hash", it->second}});
  }
  return !same;
}

void HashCache::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  hashes_.erase(path);
}

std::unique_ptr<HashCache> NewHashCache() { return std::make_unique<HashCache>(); }

}  // namespace tavo::daemon
