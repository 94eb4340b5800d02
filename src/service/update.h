// `update`: replaces the installed executable with a release from the
// registry and restarts the service.
//
// The release, its checksum and its signature are downloaded by curl next to
// the executable, following redirects to https addresses only, with bounded
// size and time; anything left at the temporary paths (a symlink included)
// is removed first, never written through. The download is installed only
// when its SHA-256 matches the registry's ".sha256" file, its ".sig" is a
// signature by the build's key (in a build that carries one), it is an ELF
// executable for this machine and its own `version` names the release asked
// for; then by a rename within the executable's directory, so a running
// daemon keeps the old program until the restart. `update` never goes back
// unasked: a "latest" older than the running version is refused, while an
// older version named with --version (a rollback) is installed. No file
// curl writes may grow beyond 64 MiB, whether or not the server announces
// a length.
// Every line goes to standard output; curl's own messages and progress go to
// standard error. Runs on the calling thread and waits for each tool.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "service/service.h"

namespace tavo::service {

/// The architecture of the released executables that `update` installs.
inline constexpr const char* kUpdateArch = "arm64";

/// The download address: "<registryBase>/<version>/tavo-connect-arm64"; the
/// version goes in unchanged.
std::string UpdateUrl(const std::string& registryBase, const std::string& version);

/// Checks that the first white-space separated word of the file at
/// `checksumPath` is 64 hexadecimal digits (either case) equal to the SHA-256
/// of the file at `binaryPath`. Errors: the file system's error for either
/// file, a missing digest, or a mismatch (both digests named).
base::Status VerifyChecksum(const std::string& binaryPath, const std::string& checksumPath);

/// The whole command for `version` ("" means "latest"): refuse a version
/// that ValidVersion rejects ("Invalid version: <value>", nothing fetched);
/// download to executablePath + ".tmp"; download and verify the checksum
/// (kept in executablePath + ".tmp.sha256"); when settings.updatePublicKey
/// is set, download and verify the signature (executablePath + ".tmp.sig");
/// check the ELF header, set mode 0700 and run "<tmp> version" (stdin on
/// the null device, killed after settings.trialTimeout; see CheckTrialRun,
/// with settings.runningVersion); set mode 0755, fsync, rename over the
/// executable, restart the service quietly. Every failure is one line on
/// `out` ("Download failed: ", "Checksum verification failed: ",
/// "Signature verification failed: ", "Release check failed: ", "Failed to
/// set permissions: " for either change of mode, ...); a download cut off
/// at the 64 MiB cap fails with "Download failed: the download is larger
/// than 64 MiB: <curl's exit status>"; on any
/// failure before the rename every temporary file is removed and the
/// installed executable and the service are untouched. The checksum and
/// signature files never stay.
void RunUpdate(const std::string& version, const Settings& settings, std::ostream& out);

}  // namespace tavo::service
