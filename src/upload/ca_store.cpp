#include "upload/ca_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>

namespace tavo::upload {
namespace {

class OpenSslRoots final : public TrustedRoots {
 public:
  explicit OpenSslRoots(X509_STORE* store) : store_(store) {}
  ~OpenSslRoots() override { X509_STORE_free(store_); }
  OpenSslRoots(const OpenSslRoots&) = delete;
  OpenSslRoots& operator=(const OpenSslRoots&) = delete;

  X509_STORE* store() const { return store_; }

  bool AttachTo(void* sslCtx) const override {
    if (X509_STORE_up_ref(store_) != 1) return false;
    // Frees the store the context came with (still empty at this point).
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store_);
    return true;
  }

 private:
  X509_STORE* const store_;
};

base::Result<std::shared_ptr<const TrustedRoots>> loadRoots(const TrustSource& source) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Error("load " + source.bundle + ": out of memory");
  auto roots = std::make_shared<OpenSslRoots>(store);
  // The checks the HTTP library asks for when it loads a bundle itself for a
  // peer it verifies: chains are built from the trusted roots first, and an
  // intermediate certificate in the bundle is trusted as a root is.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  bool ok = X509_STORE_load_file(store, source.bundle.c_str()) == 1 &&
            (source.dir.empty() || X509_STORE_load_path(store, source.dir.c_str()) == 1);
  if (!ok) {
    // The queue is the engine thread's: leave nothing behind for the
    // library's next error text.
    ERR_clear_error();
    return base::Error("load " + source.bundle + ": cannot read certificates");
  }
  return std::shared_ptr<const TrustedRoots>(std::move(roots));
}

}  // namespace

TrustSource SystemTrust() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  TrustSource source;
  if (info->age >= CURLVERSION_SEVENTH) {
    if (info->cainfo != nullptr) source.bundle = info->cainfo;
    if (info->capath != nullptr) source.dir = info->capath;
  }
  return source;
}

CaStore::CaStore(TrustSource source) : source_(std::move(source)) {}

CaStore::~CaStore() = default;

base::Result<std::shared_ptr<const TrustedRoots>> CaStore::Current() {
  struct stat st {};
  if (stat(source_.bundle.c_str(), &st) != 0) {
    roots_.reset();
    return base::SysError("stat", source_.bundle, errno);
  }
  const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
  if (roots_ && id == loadedId_) return roots_;
  roots_.reset();
  auto loaded = loadRoots(source_);
  if (!loaded) return loaded.error();
  roots_ = std::move(*loaded);
  loadedId_ = id;
  ++loads_;
  return roots_;
}

}  // namespace tavo::upload
