// The root certificates that HTTPS connections trust, parsed once and shared
// by every connection instead of once per connection: the system bundle
// costs about a megabyte and several milliseconds of CPU to parse, more on
// a Pi.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace tavo::upload {

/// Where trusted root certificates are read from.
struct TrustSource {
  /// A PEM file of certificates (the bundle), read whole.
  std::string bundle;
  /// A directory of certificates named by subject hash, looked up only for
  /// an issuer the bundle lacks; empty for none.
  std::string dir;
};

/// The system's trusted roots as the HTTP library was built to find them
/// (on Debian /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs).
/// `bundle` is empty when the library knows no default bundle.
TrustSource SystemTrust();

/// One loaded set of trusted roots, immutable and shareable. A TLS context
/// that it was attached to keeps it alive on its own.
class TrustedRoots {
 public:
  virtual ~TrustedRoots() = default;
  /// Makes the roots the certificate store of `sslCtx` (an OpenSSL SSL_CTX;
  /// opaque here so that callers need no TLS headers), with the
  /// verification flags the HTTP library sets for a bundle it loads itself
  /// (trusted roots first, partial chains). Returns false only when out of
  /// memory.
  virtual bool AttachTo(void* sslCtx) const = 0;
};

/// Trusted roots loaded from a TrustSource once and handed to every new
/// connection; loaded again only when the bundle file is replaced or
/// changed (its device, inode, size or modification time differ), so that
/// an updated system bundle is picked up without a restart.
///
/// Threads: one task only (the HTTP engine's thread).
class CaStore {
 public:
  explicit CaStore(TrustSource source);
  ~CaStore();
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  /// The roots for a new connection: the ones loaded before while the
  /// bundle is unchanged, else the bundle loaded anew (one stat per call,
  /// one read per change). A connection that holds the returned roots keeps
  /// them valid after a reload. Errors: "stat <bundle>: <reason>" (an empty
  /// bundle path included), "load <bundle>: cannot read certificates"; the
  /// roots loaded before are then dropped, so that nothing stale is trusted.
  base::Result<std::shared_ptr<const TrustedRoots>> Current();

  /// How many times the bundle has been loaded (for tests and benchmarks).
  uint64_t Loads() const { return loads_; }

 private:
  struct FileId {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };

  const TrustSource source_;
  std::shared_ptr<const TrustedRoots> roots_;
  FileId loadedId_;
  uint64_t loads_ = 0;
};

}  // namespace tavo::upload
