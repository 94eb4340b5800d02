/*
 * Decides whether a downloaded release may be used, by checks that each return the first problem
 * found as a message for the operator. The checks do not call each other and keep no state: one
 * judges the version's spelling, one an Ed25519 signature over the message, one the leading bytes
 * of an ELF file, and one the captured output of a trial run. Only the trial run check uses the
 * version comparison, to refuse a "latest" that is older than the running program. The comparison
 * splits versions into views of the caller's text and compares numbers as digit strings, so no
 * length overflows.
 */
#include "service/release_check.h"

#include <elf.h>
#include <openssl/evp.h>
#include <stddef.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace tavo::service {
namespace {

using base::Error;
using base::Status;

bool isNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t start = s.find_first_not_of(kSpace);
  // Once a first non-blank character is known to exist, the search for the last one below must
  // succeed too, so its result needs no check.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; nothing else is accepted.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding may stand only in the last two places; the test on padding below then refuses a
      // letter after it, as in "ab=c".
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    int v = base64Value(text[i]);
    if (v < 0 || padding > 0) return std::nullopt;
    // At most 12 bits are pending at a time, so the mask drops only bits already written out. For
    // "TWFu", T is 19 and W is 22, giving 1238 in 12 bits; shifting right by 4 yields 77, the
    // letter M, and 4 bits wait for the next character.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 over the whole message, in one pass (the scheme has no streaming
// form).
bool ed25519Verify(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL takes no
  // separate digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 1 for a good signature and 0 or a negative value otherwise, so the result must
  // be compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

const char* machineName(std::uint16_t code) {
  switch (code) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "arm64";
    case EM_386:
      return "x86";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390";
    case EM_MIPS:
      return "mips";
    default:
      // Null tells the caller to print the numeric code instead.
      return nullptr;
  }
}

std::uint16_t littleEndian16(std::string_view bytes, size_t at) {
  // The casts stop a byte such as 0xb7 from being sign-extended where char is signed. The bytes b7
  // 00 give 183. The caller must make sure that at + 1 is inside the header.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::string_view withoutV(std::string_view version) {
  // Only one "v" is taken off, so "vv1.2.3" does not pass for "1.2.3".
  return version.starts_with('v') ? version.substr(1) : version;
}

// A letter or digit, then up to 63 letters, digits, ".", "_", "+" or "-".
bool versionBody(std::string_view text) {
  if (text.empty() || text.size() > 64 || !isNameChar(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!isNameChar(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What a release printed, fit for one line on the operator's terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    out += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f ? '?' : c;
  }
  return text.size() > 64 ? out + "..." : out;
}

// How the trial run ended, when that alone refuses the release.
std::optional<Error> endingError(const base::CapturedRun& run, std::chrono::milliseconds timeout) {
  // The order matters: a run stopped at its time limit can also carry a failed status, and a
  // non-zero exit has one too. The most specific cause is reported first, and the status text is
  // left for endings such as a signal.
  if (run.timedOut) {
    return Error("`version` did not finish within " + durationText(timeout));
  }
  if (run.exitCode > 0)
    return Error("`version` exited with status " + std::to_string(run.exitCode));
  if (!run.status) return Error("`version` ended by " + run.status.error().Message());
  return std::nullopt;
}

// The parts of `text` between `sep`s (one empty part for an empty text).
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    // Empty parts are kept, so "1..2" gives "1", "" and "2" and the callers can refuse the gap.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Two digit strings as numbers, however long.
int compareNumbers(std::string_view a, std::string_view b) {
  // Zeros in front would spoil the length comparison. A string of zeros only finds npos, which min
  // turns into its full length, leaving it empty and so equal to "0". After that the longer string
  // is the larger number, and equal lengths compare correctly as text: 9 < 10 by length, 19 < 20
  // by characters.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// A version number taken apart: its numbers and its pre-release parts.
struct VersionParts {
  // These views point into the text given to versionParts, which must outlive them.
  std::vector<std::string_view> numbers;
  // Empty means no pre-release: after a dash there is at least one part, and an empty part is
  // refused.
  std::vector<std::string_view> pre;
};

std::optional<VersionParts> versionParts(std::string_view text) {
  text = withoutV(text);
  // Build data goes first, so that a dash inside it, as in "1.0+a-b", is not taken for the start
  // of a pre-release.
  text = text.substr(0, text.find('+'));
  VersionParts v;
  size_t dash = text.find('-');
  v.numbers = split(text.substr(0, dash), '.');
  for (std::string_view n : v.numbers) {
    if (!allDigits(n)) return std::nullopt;
  }
  if (dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (std::string_view p : v.pre) {
      if (p.empty() ||
          p.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                              "vwxyz-") != std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  return v;
}

int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // No pre-release is newer than any.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // For "rc.2" against "rc.10" the first parts tie, then both second parts are digits and 2 < 10
    // decides; as text, "10" would come first.
    const bool na = allDigits(a[i]), nb = allDigits(b[i]);
    int c = na && nb   ? compareNumbers(a[i], b[i])
            : na != nb ? (na ? -1 : 1)
                       : (a[i] < b[i]   ? -1
                          : a[i] > b[i] ? 1
                                        : 0);
    if (c != 0) return c;
  }
  // One list is the start of the other, so the longer one is newer.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  std::optional<VersionParts> va = versionParts(a), vb = versionParts(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < std::max(va->numbers.size(), vb->numbers.size()); ++i) {
    std::string_view x = i < va->numbers.size() ? va->numbers[i] : "0";
    std::string_view y = i < vb->numbers.size() ? vb->numbers[i] : "0";
    if (int c = compareNumbers(x, y); c != 0) return c;
  }
  return comparePre(va->pre, vb->pre);
}

bool ValidVersion(std::string_view version) {
  // A leading "v" already counts as an ordinary letter, so the second form matters only for
  // length: "v" and 64 more characters pass here though the first form refuses 65.
  return versionBody(version) || (version.starts_with('v') && versionBody(version.substr(1)));
}

Status VerifySignature(std::string_view publicKey, std::string_view message,
                       std::string_view signatureText) {
  std::optional<std::string> key = decodeBase64(trimmed(publicKey));
  // The length test also refuses an empty text, which decodes without error to no bytes.
  if (!key || key->size() != 32) {
    return Error("this build's public key is not 32 bytes of base64");
  }
  std::optional<std::string> sig = decodeBase64(trimmed(signatureText));
  if (!sig || sig->size() != 64) return Error("the signature is not 64 bytes of base64");
  if (!ed25519Verify(*key, message, *sig)) {
    return Error("the release is not signed by this build's key");
  }
  return base::Ok();
}

ElfMachine RunningMachine() {
#if defined(__x86_64__)
  return {EM_X86_64, "x86-64"};
#elif defined(__aarch64__)
  return {EM_AARCH64, "arm64"};
#else
#error "tavo-connect is built for x86-64 and arm64 only"
#endif
}

Status CheckElfHeader(std::string_view header, ElfMachine machine) {
  // The magic is tested before the size, so a short script is called "not an ELF file" and not a
  // truncated one. Past the size test, every fixed offset used below lies inside the header.
  if (!header.starts_with(ELFMAG)) return Error("not an ELF file");
  if (header.size() < kElfHeaderSize) return Error("truncated ELF header");
  const std::string refused = std::string("not an executable for ") + machine.name + ": ";
  const auto ident = [&](int at) { return static_cast<unsigned char>(header[at]); };
  if (ident(EI_CLASS) != ELFCLASS64) {
    return Error(refused + (ident(EI_CLASS) == ELFCLASS32 ? "32-bit ELF" : "ELF of unknown class"));
  }
  if (ident(EI_DATA) != ELFDATA2LSB) {
    return Error(refused +
                 (ident(EI_DATA) == ELFDATA2MSB ? "big-endian ELF" : "ELF of unknown byte order"));
  }
  if (ident(EI_VERSION) != EV_CURRENT) return Error(refused + "ELF of unknown version");
  // Two-byte fields are read only now, after the header has declared itself little-endian.
  std::uint16_t type = littleEndian16(header, offsetof(Elf64_Ehdr, e_type));
  // ET_DYN is accepted because position-independent executables carry that type, as shared
  // libraries do.
  if (type != ET_EXEC && type != ET_DYN) {
    return Error(refused + "ELF file of type " + std::to_string(type));
  }
  std::uint16_t code = littleEndian16(header, offsetof(Elf64_Ehdr, e_machine));
  if (code != machine.code) {
    const char* name = machineName(code);
    return Error(refused + (name != nullptr ? name : "machine " + std::to_string(code)));
  }
  return base::Ok();
}

Status CheckTrialRun(const base::CapturedRun& run, std::string_view version,
                     std::string_view running, std::chrono::milliseconds timeout) {
  if (std::optional<Error> ended = endingError(run, timeout)) return *ended;
  constexpr std::string_view kPrefix = "tavo-connect Version: ";
  // Without a line feed, find gives npos and the whole output counts as the first line.
  std::string_view first = std::string_view(run.out).substr(0, run.out.find('\n'));
  if (!first.starts_with(kPrefix)) {
    return Error("`version` printed no \"tavo-connect Version: \" line");
  }
  std::string_view printed = first.substr(kPrefix.size());
  // An empty version is not excused by "latest"; it falls through to the comparison below and
  // fails there.
  const bool anyVersion = version == "latest" && !printed.empty();
  if (!anyVersion && withoutV(printed) != withoutV(version)) {
    return Error("`version` printed " + shown(printed) + ", expected " + std::string(version));
  }
  // Going back is the operator's decision, never the registry's: "latest"
  // must be at least what runs now. Every release we published carries a
  // version number; one without (a development build) cannot be older.
  if (version == "latest") {
    if (std::optional<int> order = CompareVersions(printed, running); order && *order < 0) {
      return Error("latest is " + shown(printed) + ", older than the running " +
                   std::string(running));
    }
  }
  return base::Ok();
}

}  // namespace tavo::service
