// Releases for the update tests: real executables of this machine that
// behave as told (the fake_release program with a trailer), and their
// Ed25519 signatures by a fixed test key, which the tavo-connect-signed
// executable carries.
#pragma once

#include <string>

namespace tavo::testing {

/// The test key's public half: base64 of the raw 32-byte key.
std::string TestPublicKey();
/// Another valid key, whose signatures the test key does not accept.
std::string OtherPublicKey();

/// The base64 text of the Ed25519 signature of `bytes` by the test key (by
/// the other key with `otherKey`), one line with a line feed.
std::string SignRelease(const std::string& bytes, bool otherKey = false);

/// The fake_release executable's bytes with `behaviour` appended:
/// "print:<text>", "exit:<n>" or "hang".
std::string FakeRelease(const std::string& behaviour);
/// A release whose `version` prints what tavo-connect's does for `version`.
std::string ReleaseOf(const std::string& version);
/// `release` with its ELF e_machine set to `machine`.
std::string WithMachine(std::string release, unsigned machine);

}  // namespace tavo::testing
