#include "service/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/process.h"
#include "base/sha256.h"

namespace tavo::service {
namespace {

using base::Error;
using base::Result;
using base::Status;

// curl shares only standard error: its progress and its own messages reach
// the operator, its standard output does not.
constexpr base::ProcessOptions kDownloader{base::Stream::Null, base::Stream::Null,
                                           base::Stream::Inherit};
constexpr base::ProcessOptions kQuiet{base::Stream::Null, base::Stream::Null, base::Stream::Null};

// Redirects are followed, but only to https: the release and its checksum
// must never arrive over plain http, where both could be replaced on the way.
// Whatever sits at `dest` from an earlier run is removed first, so that curl
// creates a new file and never writes through a symlink left there.
Status download(const std::string& url, const std::string& dest) {
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", dest, errno);
  return base::RunTool("curl",
                       {"--fail", "--show-error", "-L", "--proto-redir", "=https", "-o", dest, url},
                       kDownloader);
}

// Removes a file when it goes out of scope, whatever way the update ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// The first white-space separated word, lower-cased, when it is 64
// hexadecimal digits; else empty.
std::string digestOf(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  size_t end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  if (end - start != 64) return "";
  std::string digest;
  for (size_t i = start; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return "";
    digest += static_cast<char>(std::tolower(c));
  }
  return digest;
}

// Fetches the registry's checksum of the release at `url` and compares it
// with the downloaded file.
Status checkDownload(const std::string& url, const std::string& tmpPath,
                     const std::string& shaPath) {
  const std::string shaUrl = url + ".sha256";
  if (Status got = download(shaUrl, shaPath); !got) {
    return Error::Wrap(got.error(), "could not download " + shaUrl);
  }
  return VerifyChecksum(tmpPath, shaPath);
}

// Flushes the download to stable storage, so that a power cut after the
// rename cannot leave an empty executable behind.
Status syncFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return base::SysError("fsync", path, errno);
  return base::Ok();
}

// Best effort: makes the rename itself durable.
void syncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// Installs the verified download: mode 0755, then a rename over the
// executable. On failure the download is removed and one line printed.
bool replaceExecutable(const std::string& tmpPath, const std::string& exe, std::ostream& out) {
  if (::chmod(tmpPath.c_str(), 0755) != 0) {
    Error err = base::SysError("chmod", tmpPath, errno);
    ::unlink(tmpPath.c_str());
    out << "Failed to set permissions: " << err.Message() << "\n";
    return false;
  }
  Status synced = syncFile(tmpPath);
  if (synced && ::rename(tmpPath.c_str(), exe.c_str()) != 0) {
    synced = base::SysError("rename", tmpPath + " " + exe, errno);
  }
  if (!synced) {
    ::unlink(tmpPath.c_str());
    out << "Failed to replace binary: " << synced.error().Message() << "\n";
    return false;
  }
  syncDir(base::ParentDir(exe));
  return true;
}

void restartService(std::ostream& out) {
  out << "Update successful. Restarting service...\n";
  Status restarted = base::RunTool("systemctl", {"restart", kServiceName}, kQuiet);
  if (!restarted) {
    out << "Warning: service restart failed: " << restarted.error().Message() << "\n"
        << "Please restart manually with 'sudo tavo-connect restart'.\n";
    return;
  }
  out << "Service restarted successfully.\n";
}

}  // namespace

std::string UpdateUrl(const std::string& registryBase, const std::string& version) {
  return registryBase + "/" + version + "/tavo-connect-" + kUpdateArch;
}

Status VerifyChecksum(const std::string& binaryPath, const std::string& checksumPath) {
  Result<std::string> text = base::ReadFile(checksumPath);
  if (!text) return text.error();
  std::string want = digestOf(*text);
  if (want.empty()) return Error("no SHA-256 digest at the start of " + checksumPath);
  Result<std::string> got = base::Sha256File(binaryPath);
  if (!got) return got.error();
  if (*got != want) return Error("SHA-256 of the download is " + *got + ", expected " + want);
  return base::Ok();
}

void RunUpdate(const std::string& requested, const Settings& settings, std::ostream& out) {
  const std::string version = requested.empty() ? "latest" : requested;
  const std::string& exe = settings.executablePath;
  const std::string tmpPath = exe + ".tmp";
  const std::string shaPath = tmpPath + ".sha256";
  RemoveOnExit shaCleanup(shaPath);

  out << "Downloading version " << version << " for architecture " << kUpdateArch << "...\n";
  const std::string url = UpdateUrl(settings.registryBase, version);
  if (Status got = download(url, tmpPath); !got) {
    ::unlink(tmpPath.c_str());
    out << "Download failed: " << got.error().Message() << "\n";
    return;
  }
  if (Status verified = checkDownload(url, tmpPath, shaPath); !verified) {
    ::unlink(tmpPath.c_str());
    out << "Checksum verification failed: " << verified.error().Message() << "\n";
    return;
  }
  if (!replaceExecutable(tmpPath, exe, out)) return;
  restartService(out);
}

}  // namespace tavo::service
