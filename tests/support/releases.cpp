/*
 * Builds update files and their signatures for tests. A release is the bytes of a prebuilt
 * executable followed by a text trailer that says how it should behave, and its machine field can
 * be rewritten afterwards. Signing covers the exact bytes passed in, so any such change has to
 * come before SignRelease.
 */
#include "support/releases.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tavo::testing {
namespace {

// Raw private halves (RFC 8032 seeds) of the two test keys; test use only.
constexpr const char* kTestSeed = "YLqLzVL6MtRQMueSochgHX5lQYgO2pVPfL0v3CU9Ofg=";
constexpr const char* kOtherSeed = "QxtvheCNaSrPyhKbUSCTM4X3U6Xl0ayZkl/tvT4vQP0=";
constexpr const char* kOtherPublic = "Z0TAglN5UtXnru7XQX/G3I465P/80m/KSrVMASIRAnM=";

std::string base64(const std::string& bytes) {
  // Four characters for each started group of 3 bytes, plus the zero that EVP_EncodeBlock appends:
  // a 64-byte signature needs 88 + 1. The returned count leaves that zero out, so the resize drops
  // it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64 in a test key");
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 32-byte key is 44 characters ending in
  // one '=', which decodes to 33 bytes; taking off the one '=' gives 32.
  out.resize(static_cast<size_t>(n) -
             static_cast<size_t>(text.size() - text.find_last_not_of('=') - 1));
  return out;
}

}  // namespace

// Comes from the build, so it has to stay the public half of kTestSeed.
std::string TestPublicKey() { return TAVO_TEST_PUBLIC_KEY; }
std::string OtherPublicKey() { return kOtherPublic; }

std::string SignRelease(const std::string& bytes, bool otherKey) {
  const std::string seed = unbase64(otherKey ? kOtherSeed : kTestSeed);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so no digest is named and the whole message goes through one
  // EVP_DigestSign call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    throw std::runtime_error("signing a test release failed");
  }
  return base64(std::string(reinterpret_cast<const char*>(sig), len)) + "\n";
}

std::string FakeRelease(const std::string& behaviour) {
  return Slurp(TAVO_FAKE_RELEASE) + "#fake-release#" + behaviour + "#end#";
}

std::string ReleaseOf(const std::string& version) {
  return FakeRelease("print:tavo-connect Version: " + version + "\nArchitecture: linux/arm64\n");
}

std::string WithMachine(std::string release, unsigned machine) {
  // Stores the 16-bit field low byte first, as a little-endian ELF header has it: 183 becomes
  // 0xb7, 0x00. `release` must hold at least 20 bytes.
  release[18] = static_cast<char>(machine & 0xff);
  release[19] = static_cast<char>(machine >> 8);
  return release;
}

}  // namespace tavo::testing
