// The checks a downloaded release must pass before `update` installs it:
// the version asked for is a plain name, the release is signed by the key
// this build carries, it is an ELF executable for the machine this program
// runs on, and its own `version` runs and names the release asked for.
//
// A device must never install code that we did not sign, or that it cannot
// run: the executable it replaces is the one systemd starts as root, and the
// one the operator needs to repair the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace tavo::service {

/// True when `version` may name a release: an optional "v", then a letter or
/// digit, then up to 63 letters, digits, ".", "_", "+" or "-" ("latest",
/// "v1.2.3", "1.2.3-rc.1"). Nothing else reaches a download address: no
/// white space, no "/", no curl glob characters.
bool ValidVersion(std::string_view version);

/// Checks that `signatureText` (the base64 text of a 64-byte Ed25519
/// signature; surrounding white space is ignored) is a signature of exactly
/// `message` by `publicKey` (the base64 text of a raw 32-byte Ed25519 public
/// key). Errors: the key or the signature is not base64 of the right length,
/// or the signature does not verify.
base::Status VerifySignature(std::string_view publicKey, std::string_view message,
                             std::string_view signatureText);

/// An ELF machine: its e_machine code and the name the operator sees.
struct ElfMachine {
  std::uint16_t code;
  const char* name;
};

/// The machine this program was built for ({EM_X86_64, "x86-64"} or
/// {EM_AARCH64, "arm64"}): a release must be built for it too.
ElfMachine RunningMachine();

/// How many bytes of a file CheckElfHeader needs: the size of an ELF64 header.
inline constexpr std::size_t kElfHeaderSize = 64;

/// Checks that `header` (the first bytes of a file, up to kElfHeaderSize)
/// is the header of a 64-bit little-endian ELF executable (ET_EXEC or
/// ET_DYN) for `machine`. Errors name what the file is instead, e.g.
/// "not an ELF file", "truncated ELF header", "not an executable for arm64:
/// x86-64", "not an executable for arm64: 32-bit ELF".
base::Status CheckElfHeader(std::string_view header, ElfMachine machine);

/// Compares two release versions; negative, 0 or positive as `a` is older
/// than, the same as or newer than `b`; nullopt when either is not a
/// version number. A version number is an optional "v", dotted decimal
/// numbers ("1.2.3"; missing trailing parts count as 0, so 1.2 is 1.2.0),
/// then optionally "-" and a pre-release ("1.2.3-rc.1"), then optionally
/// "+" and build data, which takes no part in the order. As in semantic
/// versioning, a pre-release is older than the release of the same numbers
/// (1.2.3-rc.1 < 1.2.3), and pre-releases compare by their dot-separated
/// parts: numbers as numbers, other parts as text, a number before text,
/// and fewer parts before more (rc.1 < rc.2 < rc.10 < rc.a; rc < rc.1).
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

/// Checks a trial run of a release's `version` that was given `timeout`:
/// it ended by itself with status 0 and its first line is
/// "tavo-connect Version: " and the version asked for (a leading "v" on
/// either side is ignored). For "latest" any version is accepted that is
/// not older than `running` by CompareVersions ("latest is <printed>, older
/// than the running <running>"); when either is no version number (a
/// development build) they cannot be compared and the release is accepted.
/// Errors, e.g. "`version` exited with status 1", "`version` printed
/// v1.2.2, expected v1.2.3", "`version` did not finish within 10 s".
base::Status CheckTrialRun(const base::CapturedRun& run, std::string_view version,
                           std::string_view running, std::chrono::milliseconds timeout);

}  // namespace tavo::service
