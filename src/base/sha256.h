// SHA-256 of files, for change detection and download verification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace tavo::base {

/// A SHA-256 digest: its 32 bytes.
using Sha256Digest = std::array<unsigned char, 32>;

/// The SHA-256 of the file's content as 64 lowercase hexadecimal digits,
/// read as a stream in fixed-size pieces (the file is never held whole).
/// Errors: "open <path>: <reason>" or "read <path>: <reason>" (for instance
/// "read /srv/in: is a directory").
Result<std::string> Sha256File(const std::string& path);

/// The digest of the rest of an open file, read from its current offset;
/// read errors name `path`. `stop` is looked at between pieces: a stop
/// request ends the hashing with Cancelled() (base/error.h) within one
/// piece, whatever the file's size.
Result<Sha256Digest> Sha256Fd(int fd, const std::string& path, const std::stop_token& stop = {});

/// A SHA-256 taken piece by piece. Movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(const void* data, size_t len);
  /// Adds `n` as 8 bytes, least significant first.
  void UpdateNumber(uint64_t n);
  /// The digest of everything added; the hasher is spent after it.
  /// Errors: "sha256: cannot initialise digest", "sha256: cannot finish digest".
  Result<Sha256Digest> Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

/// The 64 lowercase hexadecimal digits of `digest`.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace tavo::base
