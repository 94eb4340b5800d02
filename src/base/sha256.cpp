/*
 * Computes SHA-256 digests with OpenSSL's EVP interface. Sha256Hasher takes bytes in steps, while
 * Sha256Fd reads a descriptor to its end, and Sha256File opens a path, passes it to Sha256Fd and
 * renders the digest as hex. The hasher doesn't report failures as they happen: a flag in its
 * context remembers them until Final.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"

namespace tavo::base {
namespace {

// Read size for hashing: large enough to keep syscalls few, small enough
// that several files hashed at once cost little memory.
constexpr size_t kHashPiece = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string Sha256Hex(const Sha256Digest& digest) { return HexLower(digest); }

struct Sha256Hasher::Ctx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  // Depends on md being declared first, since members are initialised in declaration order. Once
  // false, it stays false.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
};

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Ctx>()) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete Ctx
// type.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(const void* data, size_t len) {
  if (ctx_->ok) ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), data, len) == 1;
}

void Sha256Hasher::UpdateNumber(uint64_t n) {
  unsigned char bytes[8];
  // Shifting makes the bytes independent of the host's byte order: 0x0102 becomes 02 01 followed
  // by six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  Update(bytes, sizeof bytes);
}

Result<Sha256Digest> Sha256Hasher::Final() {
  if (!ctx_->md) return Error("sha256: cannot initialise digest");
  Sha256Digest digest{};
  unsigned len = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &len) != 1 ||
      len != digest.size()) {
    return Error("sha256: cannot finish digest");
  }
  // Makes a second Final return an error and later Update calls do nothing, so the finished
  // context is not touched again.
  ctx_->ok = false;
  return digest;
}

Result<Sha256Digest> Sha256Fd(int fd, const std::string& path, const std::stop_token& stop) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise digest");
  }
  std::vector<char> piece(kHashPiece);
  for (;;) {
    if (stop.stop_requested()) return Cancelled();
    ssize_t n = read(fd, piece.data(), piece.size());
    if (n < 0) {
      // An interrupted read is retried by way of the stop check above, so a signal can't delay a
      // cancellation.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
  }
  Sha256Digest digest{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return Error("sha256: cannot finish digest");
  }
  return digest;
}

Result<std::string> Sha256File(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  auto digest = Sha256Fd(fd.get(), path);
  if (!digest.ok()) return digest.error();
  return Sha256Hex(*digest);
}

}  // namespace tavo::base
