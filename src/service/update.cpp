#include "service/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/fs.h"
#include "base/process.h"
#include "base/sha256.h"
#include "service/release_check.h"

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

// The largest release a device accepts, and the longest a download may take.
constexpr std::uint64_t kMaxDownloadBytes = 64 * 1024 * 1024;
constexpr const char* kMaxDownloadSeconds = "600";

// Nothing but these arguments steers curl: "-q" (first) keeps root's
// ~/.curlrc out, "--globoff" makes "[...]" and "{...}" in an address plain
// characters. Redirects are followed, but only to https: a release and its
// checksum must never arrive over plain http, where both could be replaced
// on the way. Size and time are bounded, so a registry cannot fill the disk
// or hold the update forever: --max-filesize refuses an announced length
// over the cap, and curl's files may not grow beyond it (a server that
// sends no length is cut off there: curl's write fails and it gives up).
// Whatever sits at `dest` from an earlier run is removed first, so that curl
// creates a new file and never writes through a symlink left there.
Status download(const std::string& url, const std::string& dest) {
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", dest, errno);
  base::ProcessOptions opts = kDownloader;
  opts.maxFileBytes = kMaxDownloadBytes;
  Status got = base::RunTool("curl",
                             {"-q", "--globoff", "--fail", "--show-error", "-L", "--proto-redir",
                              "=https", "--max-filesize", std::to_string(kMaxDownloadBytes),
                              "--max-time", kMaxDownloadSeconds, "-o", dest, url},
                             opts);
  struct stat st {};
  if (!got && ::lstat(dest.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= kMaxDownloadBytes) {
    return Error::Wrap(got.error(), "the download is larger than 64 MiB");
  }
  return got;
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

// Fetches the release's signature and checks it against the build's key.
Status checkSignature(const std::string& url, const std::string& tmpPath,
                      const std::string& sigPath, const std::string& publicKey) {
  const std::string sigUrl = url + ".sig";
  if (Status got = download(sigUrl, sigPath); !got) {
    return Error::Wrap(got.error(), "could not download " + sigUrl);
  }
  Result<std::string> signature = base::ReadFile(sigPath);
  if (!signature) return signature.error();
  Result<std::string> release = base::ReadFile(tmpPath);
  if (!release) return release.error();
  return VerifySignature(publicKey, *release, *signature);
}

// The first bytes of the file at `path`, as many as there are up to `count`.
Result<std::string> readHead(const std::string& path, size_t count) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::SysError("open", path, errno);
  std::string head(count, '\0');
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd.get(), head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

// The release must be an executable for this machine.
Status checkExecutable(const std::string& tmpPath) {
  Result<std::string> head = readHead(tmpPath, kElfHeaderSize);
  if (!head) return head.error();
  return CheckElfHeader(*head, RunningMachine());
}

// And it must run: its own `version`, run from the temporary path
// (executable by root only meanwhile), has to name the release asked for
// and, for "latest", be no older than the running one.
Status checkTrialRun(const std::string& tmpPath, const std::string& version,
                     const Settings& settings) {
  Result<base::CapturedRun> run = base::RunCaptured(tmpPath, {"version"}, settings.trialTimeout);
  if (!run) return Error::Wrap(run.error(), "could not run `version`");
  return CheckTrialRun(*run, version, settings.runningVersion, settings.trialTimeout);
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

// Downloads the release to `tmpPath` and runs every check on it. The error
// is the whole failure line: the label of the step that refused, ": " and
// the reason.
Status vetDownload(const std::string& url, const std::string& tmpPath, const std::string& version,
                   const Settings& settings) {
  if (Status got = download(url, tmpPath); !got) return Error::Wrap(got.error(), "Download failed");
  if (Status sum = checkDownload(url, tmpPath, tmpPath + ".sha256"); !sum) {
    return Error::Wrap(sum.error(), "Checksum verification failed");
  }
  if (!settings.updatePublicKey.empty()) {
    Status sig = checkSignature(url, tmpPath, tmpPath + ".sig", settings.updatePublicKey);
    if (!sig) return Error::Wrap(sig.error(), "Signature verification failed");
  }
  if (Status elf = checkExecutable(tmpPath); !elf) {
    return Error::Wrap(elf.error(), "Release check failed");
  }
  if (::chmod(tmpPath.c_str(), 0700) != 0) {
    return Error::Wrap(base::SysError("chmod", tmpPath, errno), "Failed to set permissions");
  }
  if (Status trial = checkTrialRun(tmpPath, version, settings); !trial) {
    return Error::Wrap(trial.error(), "Release check failed");
  }
  return base::Ok();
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
  if (!ValidVersion(version)) {
    out << "Invalid version: " << version << "\n";
    return;
  }
  const std::string& exe = settings.executablePath;
  const std::string tmpPath = exe + ".tmp";
  RemoveOnExit shaCleanup(tmpPath + ".sha256");
  RemoveOnExit sigCleanup(tmpPath + ".sig");

  out << "Downloading version " << version << " for architecture " << kUpdateArch << "...\n";
  const std::string url = UpdateUrl(settings.registryBase, version);
  if (Status refused = vetDownload(url, tmpPath, version, settings); !refused) {
    ::unlink(tmpPath.c_str());
    out << refused.error().Message() << "\n";
    return;
  }
  if (!replaceExecutable(tmpPath, exe, out)) return;
  restartService(out);
}

}  // namespace tavo::service
