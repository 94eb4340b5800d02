#!/usr/bin/env bash
# Builds the arm64 release files that `tavo-connect update` downloads:
#   <out>/tavo-connect-arm64          the stripped executable
#   <out>/tavo-connect-arm64.sha256   its checksum, in sha256sum's layout
#   <out>/tavo-connect-arm64.sig      its Ed25519 signature, base64, one line
# The version, the registry host and the public key that later releases must
# be signed with are baked into the executable. The script installs the cross
# toolchain when it is missing, runs the executable's `version` under
# qemu-user as a smoke check, and prints its size, SHA-256, signing key and
# the newest glibc symbol version it needs.
#
# Usage: scripts/release.sh --version vX.Y.Z --registry-host HOST
#            (--signing-key FILE [--public-key FILE] | --allow-unsigned)
#            [--out DIR] [--allow-placeholder]
#   --signing-key        the Ed25519 private key (PEM, as `openssl genpkey
#                        -algorithm ed25519` writes it, encrypted or not) that
#                        signs this release; read once, so <(...) works
#   --public-key         the Ed25519 public key (PEM) to bake in, when it is
#                        not the signing key's own: a key rotation
#   --allow-unsigned     no signature, no key baked in: a development build
#                        whose `update` accepts unsigned releases
#   --out                defaults to dist/
#   --allow-placeholder  accepts the placeholder host (for a throwaway build
#                        that no device will ever update from)
# Publish the three files as docs/RELEASING.md says (the version's folder and latest).
set -euo pipefail
cd "$(dirname "$0")/.."

placeholder=registry.tavo-connect.invalid
build=build/arm64-release

usage() {
  echo "usage: $0 --version vX.Y.Z --registry-host HOST" \
    "(--signing-key FILE [--public-key FILE] | --allow-unsigned) [--out DIR] [--allow-placeholder]" >&2
  exit 2
}
fail() {
  echo "release: $*" >&2
  exit 1
}

version="" host="" out=dist allow_placeholder=0 signing_key="" public_key="" allow_unsigned=0
while (($#)); do
  case $1 in
    --version | --registry-host | --out | --signing-key | --public-key)
      (($# >= 2)) || usage
      case $1 in
        --version) version=$2 ;;
        --registry-host) host=$2 ;;
        --out) out=$2 ;;
        --signing-key) signing_key=$2 ;;
        --public-key) public_key=$2 ;;
      esac
      shift 2
      ;;
    --allow-placeholder) allow_placeholder=1 && shift ;;
    --allow-unsigned) allow_unsigned=1 && shift ;;
    *) usage ;;
  esac
done
[[ -n $version && -n $host && -n $out ]] || usage
# The version names a folder of the registry; "latest" is the other one.
[[ $version =~ ^v[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?$ ]] ||
  fail "version must look like v1.2.3 (optionally v1.2.3-rc.1), not '$version'"
[[ $host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$ ]] ||
  fail "registry host must be a host name (optionally with :port), not '$host'"
if [[ $host == "$placeholder" ]] && ((!allow_placeholder)); then
  fail "$placeholder is a placeholder that never resolves: devices could never update from" \
    "this build (give the real registry host, or --allow-placeholder for a throwaway build)"
fi

if [[ -z $signing_key ]] && ((!allow_unsigned)); then
  fail "a release must be signed: give --signing-key FILE (or --allow-unsigned for a development" \
    "build whose update accepts unsigned releases)"
fi
if [[ -n $signing_key ]] && ((allow_unsigned)); then
  fail "--signing-key and --allow-unsigned exclude each other"
fi
[[ -z $public_key || -n $signing_key ]] || fail "--public-key needs --signing-key"

# The base64 of the raw 32-byte key in an Ed25519 public key (PEM on stdin).
raw_public_key() {
  local der
  der=$(openssl pkey -pubin -outform DER | base64 -w0) || return 1
  # The DER form is a 12-byte header, always the same, then the raw key.
  [[ $(base64 -d <<<"$der" | head -c 12 | od -An -tx1 | tr -d ' \n') == 302a300506032b6570032100 ]] ||
    return 1
  base64 -d <<<"$der" | tail -c 32 | base64 -w0
}

# The private key stays in this shell's memory (decrypted once, if it is
# encrypted): nothing of it is written to disk.
key_pem="" baked_key=""
if [[ -n $signing_key ]]; then
  key_pem=$(openssl pkey -in "$signing_key") || fail "cannot read the signing key $signing_key"
  signer_key=$(openssl pkey -pubout <<<"$key_pem" | raw_public_key) ||
    fail "$signing_key is not an Ed25519 private key"
  baked_key=$signer_key
  if [[ -n $public_key ]]; then
    baked_key=$(raw_public_key <"$public_key") ||
      fail "$public_key is not an Ed25519 public key"
  fi
fi

if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64-static >/dev/null ||
  [[ ! -e /usr/lib/aarch64-linux-gnu/pkgconfig/libcurl.pc ]]; then
  scripts/install-deps.sh --cross
fi

cmake --preset arm64 -B "$build" -DTAVO_VERSION="$version" -DTAVO_REGISTRY_HOST="$host" \
  -DTAVO_UPDATE_PUBLIC_KEY="$baked_key" >/dev/null
cmake --build "$build" --target tavo-connect

mkdir -p "$out"
bin=$out/tavo-connect-arm64
rm -f "$bin.sig"
aarch64-linux-gnu-strip -o "$bin" "$build/tavo-connect"
chmod 0755 "$bin"
(cd "$out" && sha256sum tavo-connect-arm64 >tavo-connect-arm64.sha256)
if [[ -n $key_pem ]]; then
  # Ed25519 signs the exact bytes of the file; the signature is checked
  # against the signer's public key before it is published.
  openssl pkeyutl -sign -inkey /dev/stdin -rawin -in "$bin" <<<"$key_pem" | base64 -w0 >"$bin.sig"
  echo >>"$bin.sig"
  openssl pkeyutl -verify -pubin -inkey <(openssl pkey -pubout <<<"$key_pem") -rawin -in "$bin" \
    -sigfile <(base64 -d "$bin.sig") >/dev/null || fail "the signature does not verify"
fi

# Smoke check: the executable starts, and it is the release asked for.
shown=$(qemu-aarch64-static "$bin" version) || fail "the executable did not run under qemu-user"
expected=$'tavo-connect Version: '"$version"$'\nArchitecture: linux/arm64'
[[ $shown == "$expected" ]] || fail "version printed '$shown', expected '$expected'"
grep -qaF "$host" "$bin" || fail "the registry host $host is not in the executable"
if [[ -n $baked_key ]]; then
  grep -qaF "$baked_key" "$bin" || fail "the public key $baked_key is not in the executable"
fi
# The device needs glibc, libcurl4 and libssl3 (libssl and libcrypto) only: the
# C++ runtime is linked in.
needed=$(aarch64-linux-gnu-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[[ $needed == "libc.so.6 libcrypto.so.3 libcurl.so.4 libm.so.6 libssl.so.3 " ]] ||
  fail "unexpected shared libraries: $needed"

glibc=$(aarch64-linux-gnu-objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
echo "version:  $version (registry host $host)"
echo "file:     $bin"
echo "size:     $(stat -c %s "$bin") bytes"
echo "sha256:   $(cut -d' ' -f1 "$out/tavo-connect-arm64.sha256")"
if [[ -n $key_pem ]]; then
  echo "signed:   by $signer_key ($bin.sig)"
  echo "accepts:  updates signed by $baked_key"
else
  echo "signed:   no (--allow-unsigned: this build's update accepts unsigned releases)"
fi
echo "needs:    ${needed% }; ${glibc/_/ } or newer (for" \
  "$(aarch64-linux-gnu-objdump -T "$bin" | awk -v v="($glibc)" 'index($0, v) {printf "%s%s", s, $NF; s=", "}'))"
