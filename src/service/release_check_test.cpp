/*
 * Checks the release checks against tables of inputs and the exact message each must give, so a
 * changed wording fails as surely as a changed decision. Small builders make the inputs: a minimal
 * ELF header, a copy with one byte altered, and a finished run with chosen output. Most bad inputs
 * differ from a good one in a single respect, which ties each expected message to one branch.
 * Nothing is downloaded or executed here; a trial run is a filled-in structure.
 */
#include "service/release_check.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>

namespace tavo::service {
namespace {

// Success becomes the text "ok", so one expected string per row covers both outcomes.
std::string errorText(const base::Status& s) { return s.ok() ? "ok" : s.error().Message(); }

TEST(ValidVersionTest, Table) {
  // The length rows sit on both sides of the limit: 64 digits pass alone and after a "v", while 65
  // fail either way. "v-" and "vv-" pass because the first "v" counts as the opening letter and a
  // dash may follow it.
  const std::pair<std::string, bool> cases[] = {
      {"latest", true},
      {"v1.2.3", true},
      {"1.2.3-rc.1", true},
      {"v1.2.3+build_7", true},
      {"v", true},    // "v" is a letter of its own
      {"v.1", true},  // the "v" is the first letter, ".1" follows
      {"V1.0", true},
      {"v" + std::string(64, '1'), true},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {"v" + std::string(65, '1'), false},
      {"", false},
      {"v9.9.[8-9]", false},  // curl's URL globbing
      {"{a,b}", false},
      {"v1.2.3 ", false},
      {" v1.2.3", false},
      {"v1 2", false},
      {"v1\t2", false},
      {"v1.2.3\n", false},
      {"../v1", false},
      {"v1/../../x", false},
      {".hidden", false},
      {"-v", false},
      {"vv-", true},
      {"v-", true},  // as "v" followed by "-"
      {"v1?x=1", false},
      {"v1#frag", false},
      {"v1%2f", false},
      {"v1.2.3\xc3\xa9", false},
  };
  for (const auto& [version, valid] : cases) {
    // The quotes in the failure text make a leading or trailing blank visible.
    EXPECT_EQ(ValidVersion(version), valid) << "\"" << version << "\"";
  }
}

// RFC 8032, section 7.1, test 2 (a one-byte message), its hexadecimal key
// and signature in base64.
const std::string kRfcPublic = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
const std::string kRfcMessage = "\x72";
const std::string kRfcSignature =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";

TEST(VerifySignatureTest, Table) {
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string signature;
    std::string want;
  };
  // Swapping one letter for another from the base64 alphabet leaves the length and the decoding
  // intact, so the refusal has to come from the signature check itself.
  std::string flipped = kRfcSignature;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string badKey = "this build's public key is not 32 bytes of base64";
  const std::string badSig = "the signature is not 64 bytes of base64";
  const std::string notSigned = "the release is not signed by this build's key";
  // Several bad signatures decode well and fail on length alone: 84 characters without padding
  // make 63 bytes, and 128 hexadecimal digits are valid base64 for 96 bytes. Others do not decode:
  // 86 characters are no multiple of four, and two signatures with a line feed between them come
  // to 177 characters. The 40 characters of the short key make 30 bytes. Adding '\0' as a
  // character appends a real zero byte, which a C string literal would lose.
  const Case cases[] = {
      {"valid", kRfcPublic, kRfcMessage, kRfcSignature, "ok"},
      {"one line with a line feed", kRfcPublic, kRfcMessage, kRfcSignature + "\n", "ok"},
      {"CR LF and blanks", kRfcPublic, kRfcMessage, "  " + kRfcSignature + "\r\n", "ok"},
      {"other message", kRfcPublic, "\x73", kRfcSignature, notSigned},
      {"message with a byte more", kRfcPublic, kRfcMessage + '\0', kRfcSignature, notSigned},
      {"empty message", kRfcPublic, "", kRfcSignature, notSigned},
      {"altered signature", kRfcPublic, kRfcMessage, flipped, notSigned},
      {"other key", "DllLqVO68DUQ1POuZxtUcYzJuWyWwioqncPsLv/Skhg=", kRfcMessage, kRfcSignature,
       notSigned},
      {"empty signature", kRfcPublic, kRfcMessage, "", badSig},
      {"signature of 63 bytes", kRfcPublic, kRfcMessage, kRfcSignature.substr(0, 84), badSig},
      {"signature without padding", kRfcPublic, kRfcMessage, kRfcSignature.substr(0, 86), badSig},
      {"two signatures", kRfcPublic, kRfcMessage, kRfcSignature + "\n" + kRfcSignature, badSig},
      {"hexadecimal signature", kRfcPublic, kRfcMessage, std::string(128, 'a'), badSig},
      {"not base64", kRfcPublic, kRfcMessage, std::string(86, '*') + "==", badSig},
      {"html page", kRfcPublic, kRfcMessage, "<html>Not Found</html>\n", badSig},
      {"empty key", "", kRfcMessage, kRfcSignature, badKey},
      {"short key", kRfcPublic.substr(0, 40), kRfcMessage, kRfcSignature, badKey},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(VerifySignature(c.key, c.message, c.signature)), c.want) << c.name;
  }
}

// An ELF64 little-endian header for `machine` of `type`.
std::string elfHeader(std::uint16_t machine, std::uint16_t type = ET_DYN) {
  // The fields not set below stay zero, as the check does not look at them.
  std::string h(kElfHeaderSize, '\0');
  h.replace(0, 4, ELFMAG);
  h[EI_CLASS] = ELFCLASS64;
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  // Only the low byte of the type is stored, which is enough for the values below 256 used here.
  h[16] = static_cast<char>(type);
  // The low byte goes first, as in a little-endian file: 183 for arm64 is stored as b7 00.
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

// The header is taken by value, so the caller's good copy stays unchanged for the next row.
std::string with(std::string h, size_t at, char byte) {
  h[at] = byte;
  return h;
}

TEST(CheckElfHeaderTest, Table) {
  // The machine is fixed here instead of taken from RunningMachine(), so the expected messages are
  // the same on both build targets.
  const ElfMachine arm64{EM_AARCH64, "arm64"};
  const std::string good = elfHeader(EM_AARCH64);
  const std::string refused = "not an executable for arm64: ";
  // The literals are split after "\x7f" because a hexadecimal escape takes in every hexadecimal
  // digit that follows, and E and e are such digits. In the swapped-bytes row, 183 shifted left by
  // 8 is 46848, the number the message must show; 0xbeef likewise prints as 48879.
  const std::pair<std::string, std::string> cases[] = {
      {good, "ok"},
      {elfHeader(EM_AARCH64, ET_EXEC), "ok"},
      {good + "more bytes", "ok"},
      {"", "not an ELF file"},
      {"\x7f"
       "EL",
       "not an ELF file"},
      {"#!/bin/sh\necho tavo-connect Version: v1.2.3\n", "not an ELF file"},
      {"\x7f"
       "elf" +
           good.substr(4),
       "not an ELF file"},
      {"MZ" + good.substr(2), "not an ELF file"},
      {good.substr(0, 4), "truncated ELF header"},
      {good.substr(0, 63), "truncated ELF header"},
      {elfHeader(EM_X86_64), refused + "x86-64"},
      {elfHeader(EM_ARM), refused + "arm"},
      {elfHeader(EM_386), refused + "x86"},
      {elfHeader(EM_RISCV), refused + "riscv"},
      {elfHeader(0xbeef), refused + "machine 48879"},
      {elfHeader(EM_AARCH64 << 8), refused + "machine 46848"},  // bytes the wrong way round
      {with(good, EI_CLASS, ELFCLASS32), refused + "32-bit ELF"},
      {with(good, EI_CLASS, 0), refused + "ELF of unknown class"},
      {with(good, EI_DATA, ELFDATA2MSB), refused + "big-endian ELF"},
      {with(good, EI_DATA, 7), refused + "ELF of unknown byte order"},
      {with(good, EI_VERSION, 0), refused + "ELF of unknown version"},
      {elfHeader(EM_AARCH64, ET_REL), refused + "ELF file of type 1"},
      {elfHeader(EM_AARCH64, ET_CORE), refused + "ELF file of type 4"},
      {elfHeader(EM_AARCH64, ET_NONE), refused + "ELF file of type 0"},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(errorText(CheckElfHeader(header, arm64)), want) << &header - &cases[0].first;
  }
  // The same two headers against the other machine show that the answer and the name in the
  // message follow the argument.
  EXPECT_EQ(errorText(CheckElfHeader(elfHeader(EM_X86_64), {EM_X86_64, "x86-64"})), "ok");
  EXPECT_EQ(errorText(CheckElfHeader(good, {EM_X86_64, "x86-64"})),
            "not an executable for x86-64: arm64");
}

TEST(CheckElfHeaderTest, RunningMachineIsTheBuilds) {
#if defined(__aarch64__)
  // The preprocessor picks the expectation just as it picks the function's result, so each build
  // tests its own branch only.
  EXPECT_EQ(RunningMachine().code, EM_AARCH64);
  EXPECT_STREQ(RunningMachine().name, "arm64");
#else
  EXPECT_EQ(RunningMachine().code, EM_X86_64);
  EXPECT_STREQ(RunningMachine().name, "x86-64");
#endif
}

base::CapturedRun exited(int code, std::string out) {
  base::CapturedRun run;
  // A failing code sets both the exit code and the error status, so the rows that exit with 1 and
  // 127 also prove that the code is reported before the status text.
  run.exitCode = code;
  run.status =
      code == 0 ? base::Ok() : base::Status(base::Error("exit status " + std::to_string(code)));
  run.out = std::move(out);
  return run;
}

TEST(CheckTrialRunTest, Table) {
  struct Case {
    std::string name;
    base::CapturedRun run;
    std::string version;
    std::string want;
  };
  const std::string line = "tavo-connect Version: v1.2.3\nArchitecture: linux/arm64\n";
  // The exit code keeps its default here; the expected signal message is reached only if that
  // default is not above zero.
  base::CapturedRun killed;
  killed.status = base::Error("signal: segmentation fault");
  // This run has a failed status and also the right version line, so its row passes only if the
  // time limit is looked at before either.
  base::CapturedRun hung = killed;
  hung.status = base::Error("signal: killed");
  hung.timedOut = true;
  hung.out = line;
  // The version is all that follows the prefix up to the line feed, so " extra" is part of it and
  // a carriage return stays in and shows as "?". The row with a warning in front fails because
  // later lines are not searched.
  const Case cases[] = {
      {"same version", exited(0, line), "v1.2.3", "ok"},
      {"asked without v", exited(0, line), "1.2.3", "ok"},
      {"printed without v", exited(0, "tavo-connect Version: 1.2.3\n"), "v1.2.3", "ok"},
      {"no line feed", exited(0, "tavo-connect Version: v1.2.3"), "v1.2.3", "ok"},
      {"latest takes any", exited(0, line), "latest", "ok"},
      {"older", exited(0, "tavo-connect Version: v1.2.2\n"), "v1.2.3",
       "`version` printed v1.2.2, expected v1.2.3"},
      {"prefix of the asked", exited(0, "tavo-connect Version: v1.2\n"), "v1.2.3",
       "`version` printed v1.2, expected v1.2.3"},
      {"more after it", exited(0, "tavo-connect Version: v1.2.3 extra\n"), "v1.2.3",
       "`version` printed v1.2.3 extra, expected v1.2.3"},
      {"two v", exited(0, "tavo-connect Version: vv1.2.3\n"), "v1.2.3",
       "`version` printed vv1.2.3, expected v1.2.3"},
      {"control characters", exited(0, "tavo-connect Version: \x1b[2Jv1\r\n"), "v1",
       "`version` printed ?[2Jv1?, expected v1"},
      {"empty for latest", exited(0, "tavo-connect Version: \n"), "latest",
       "`version` printed , expected latest"},
      {"nothing printed", exited(0, ""), "v1.2.3",
       "`version` printed no \"tavo-connect Version: \" line"},
      {"another program", exited(0, "true\n"), "latest",
       "`version` printed no \"tavo-connect Version: \" line"},
      {"second line only", exited(0, "warning\n" + line), "v1.2.3",
       "`version` printed no \"tavo-connect Version: \" line"},
      {"exit 1", exited(1, line), "v1.2.3", "`version` exited with status 1"},
      {"exit 127", exited(127, ""), "latest", "`version` exited with status 127"},
      {"signal", killed, "latest", "`version` ended by signal: segmentation fault"},
      {"timeout", hung, "v1.2.3", "`version` did not finish within 10 s"},
  };
  // The running version given here is older than the v1.2.3 that the "latest" row prints, so the
  // age rule does not interfere with this table.
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(CheckTrialRun(c.run, c.version, "v1.1.2", std::chrono::seconds(10))),
              c.want)
        << c.name;
  }
  // A limit that is not a whole number of seconds is shown in milliseconds, not rounded.
  EXPECT_EQ(errorText(CheckTrialRun(hung, "v1", "v1.1.2", std::chrono::milliseconds(1500))),
            "`version` did not finish within 1500 ms");
}

// "latest" never goes back; a version asked for by name may.
TEST(CheckTrialRunTest, LatestIsNeverOlderThanTheRunningVersion) {
  // The rows vary what was printed, what was asked for and what is running. v1.10.0 over v1.9.9
  // would be refused if numbers were compared as text, and v0.9.0 appears twice: refused for
  // "latest", accepted when named.
  struct Case {
    std::string printed, asked, running, want;
  } cases[] = {
      {"v0.9.0", "latest", "v1.1.2", "latest is v0.9.0, older than the running v1.1.2"},
      {"v1.1.1", "latest", "1.1.2", "latest is v1.1.1, older than the running 1.1.2"},
      {"v1.1.2-rc.1", "latest", "v1.1.2", "latest is v1.1.2-rc.1, older than the running v1.1.2"},
      {"v1.1.2", "latest", "v1.1.2", "ok"},  // the same again
      {"1.1.2+build.7", "latest", "v1.1.2", "ok"},
      {"v1.10.0", "latest", "v1.9.9", "ok"},
      {"v1.2.0-rc.1", "latest", "v1.1.2", "ok"},
      {"nightly", "latest", "v1.1.2", "ok"},    // no version number: cannot be older
      {"v0.1.0", "latest", "dev-build", "ok"},  // a development build takes any
      {"v0.9.0", "v0.9.0", "v1.1.2", "ok"},     // a rollback, asked for
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(CheckTrialRun(exited(0, "tavo-connect Version: " + c.printed + "\n"),
                                      c.asked, c.running, std::chrono::seconds(10))),
              c.want)
        << c.printed << " for " << c.asked << " over " << c.running;
  }
}

TEST(CompareVersionsTest, Table) {
  // The rows cover each rule of the order and each way a text fails to be a version. The 23-digit
  // numbers exceed a 64-bit integer, so they pass only when digits are compared as strings.
  // "V1.2.3" has no order because only a small "v" is taken off, and the empty text because it
  // splits into one empty part, which is no number.
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"v1.2", "v1.2.0", 0},
      {"v1.2.3", "v1.2.4", -1},
      {"v1.10.0", "v1.9.0", 1},
      {"v2", "v1.99.99", 1},
      {"v0.9.0", "v1.1.2", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-rc.1", "v0.9.9", 1},
      {"v1.0.0-rc.2", "v1.0.0-rc.10", -1},
      {"v1.0.0-rc.10", "v1.0.0-rc.a", -1},
      {"v1.0.0-alpha", "v1.0.0-beta", -1},
      {"v1.0.0-rc", "v1.0.0-rc.1", -1},
      {"v1.0.0+a", "v1.0.0+b", 0},
      {"v1.0.0-rc.1+a", "v1.0.0-rc.1", 0},
      {"v0010.2", "v10.2", 0},
      {"v99999999999999999999999.0", "v99999999999999999999998.9", 1},
      {"latest", "v1.0.0", std::nullopt},
      {"v1..2", "v1.0.2", std::nullopt},
      {"v1.2.3-", "v1.2.3", std::nullopt},
      {"v1.2.3-rc..1", "v1.2.3", std::nullopt},
      {"V1.2.3", "v1.2.3", std::nullopt},
      {"", "v1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign exactly, which holds because the comparison gives
    // only -1, 0 or 1. Rows without an order have nothing to negate and are skipped.
    if (c.want) {
      EXPECT_EQ(CompareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

}  // namespace
}  // namespace tavo::service
