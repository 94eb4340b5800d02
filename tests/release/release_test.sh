#!/usr/bin/env bash
# The release script on a throwaway version: it refuses the placeholder
# registry host unless told otherwise, and the files it makes are what
# `tavo-connect update` expects (the checksum verifies, the executable is for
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
refused "placeholder" --version "$version" --registry-host registry.tavo-connect.invalid
refused "version must look like" --version latest --registry-host registry.example.org
refused "must be a host name" --version "$version" --registry-host https://registry.example.org
refused "usage" --version "$version"

scripts/release.sh --version "$version" --registry-host registry.tavo-connect.invalid \
  --allow-placeholder --out "$out" | tee "$out/release.log"

made=$(cd "$out" && echo tavo-connect-*)
[[ $made == "tavo-connect-arm64 tavo-connect-arm64.sha256" ]] || fail "unexpected files: $made"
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
