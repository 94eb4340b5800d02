#!/usr/bin/env bash
# The release script on a throwaway version and a throwaway signing key: it
# refuses the placeholder registry host unless told otherwise and an unsigned
# release unless told otherwise, and the files it makes are what
# `tavo-connect update` expects (the checksum verifies, the signature verifies
# against the public key baked into the executable, the executable is for
# aarch64 and reports the version under qemu-user).
# Run as root from the repository: tests/release/release_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

version=v0.0.0-ci.$$
out=$(mktemp -d /tmp/tavo-release-XXXXXX)
trap 'rm -rf "$out"' EXIT
fail() {
  echo "release test: $*" >&2
  exit 1
}

refused() {  # expected reason, then the arguments
  local reason=$1
  shift
  if scripts/release.sh "$@" --out "$out" >"$out/refused.log" 2>&1; then fail "accepted: $*"; fi
  grep -q -- "$reason" "$out/refused.log" || fail "refused without '$reason': $*"
  [[ ! -e $out/tavo-connect-arm64 ]] || fail "files written although refused: $*"
}
keys=$out/keys
mkdir -m 0700 "$keys"
openssl genpkey -algorithm ed25519 -out "$keys/release.pem"
openssl genpkey -algorithm ed448 -out "$keys/ed448.pem"
key=$keys/release.pem
public=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)

refused "placeholder" --version "$version" --registry-host registry.tavo-connect.invalid --signing-key "$key"
refused "version must look like" --version latest --registry-host registry.example.org --signing-key "$key"
refused "must be a host name" --version "$version" --registry-host https://registry.example.org \
  --signing-key "$key"
refused "usage" --version "$version"
refused "must be signed" --version "$version" --registry-host registry.example.org
refused "not an Ed25519 private key" --version "$version" --registry-host registry.example.org \
  --signing-key "$keys/ed448.pem"
refused "exclude each other" --version "$version" --registry-host registry.example.org \
  --signing-key "$key" --allow-unsigned

scripts/release.sh --version "$version" --registry-host registry.tavo-connect.invalid \
  --allow-placeholder --signing-key "$key" --out "$out" | tee "$out/release.log"

made=$(cd "$out" && echo tavo-connect-*)
[[ $made == "tavo-connect-arm64 tavo-connect-arm64.sha256 tavo-connect-arm64.sig" ]] ||
  fail "unexpected files: $made"
# The signature: one line of base64, 64 bytes, by the key the executable carries.
[[ $(wc -l <"$out/tavo-connect-arm64.sig") == 1 && $(cat "$out/tavo-connect-arm64.sig") =~ ^[A-Za-z0-9+/]{86}==$ ]] ||
  fail "the signature file is not one line of base64: $(cat "$out/tavo-connect-arm64.sig")"
baked=$(grep -aoE '[A-Za-z0-9+/]{43}=' "$out/tavo-connect-arm64" | grep -xF "$public" | head -1) ||
  fail "the public key $public is not baked into the executable"
{ printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00' && base64 -d <<<"$baked"; } >"$out/baked.der"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/baked.der" -rawin \
  -in "$out/tavo-connect-arm64" -sigfile <(base64 -d "$out/tavo-connect-arm64.sig") ||
  fail "the signature does not verify against the baked public key"
grep -q "^signed: *by $public" "$out/release.log" || fail "the signing key is not printed"
(cd "$out" && sha256sum -c tavo-connect-arm64.sha256) || fail "the checksum does not verify"
[[ $(cat "$out/tavo-connect-arm64.sha256") =~ ^[0-9a-f]{64}\ \ tavo-connect-arm64$ ]] ||
  fail "checksum file not in sha256sum's layout"
file "$out/tavo-connect-arm64" | grep -q 'ELF 64-bit LSB .*ARM aarch64.*, stripped' ||
  fail "not a stripped aarch64 executable: $(file "$out/tavo-connect-arm64")"
[[ $(qemu-aarch64-static "$out/tavo-connect-arm64" version) == \
  "tavo-connect Version: $version"$'\n'"Architecture: linux/arm64" ]] || fail "wrong version text"
grep -q "^sha256: *$(cut -d' ' -f1 "$out/tavo-connect-arm64.sha256")$" "$out/release.log" ||
  fail "the printed SHA-256 is not the file's"
grep -q "^needs: .*GLIBC 2\.[0-9]*" "$out/release.log" || fail "no glibc requirement printed"
echo "release test: OK"
