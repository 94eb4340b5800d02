#include "daemon/hash_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace tavo::daemon {

namespace {

// Read size for hashing: large enough to keep syscalls few, small enough
// that several files hashed at once cost little memory.
constexpr size_t kHashPiece = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string toHex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

base::Result<std::string> hashFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("sha256: cannot initialise digest");
  }
  std::vector<char> piece(kHashPiece);
  for (;;) {
    ssize_t n = read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return base::Error("sha256: cannot finish digest");
  }
  return toHex(digest, len);
}

bool HashCache::Changed(const std::string& path) {
  auto hash = hashFile(path);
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
