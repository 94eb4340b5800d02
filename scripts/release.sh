#!/usr/bin/env bash
# Builds the arm64 release files that `tavo-connect update` downloads:
#   <out>/tavo-connect-arm64          the stripped executable
#   <out>/tavo-connect-arm64.sha256   its checksum, in sha256sum's layout
# The version and the registry host are baked into the executable. The script
# installs the cross toolchain when it is missing, runs the executable's
# `version` under qemu-user as a smoke check, and prints its size, SHA-256
# and the newest glibc symbol version it needs.
#
# Usage: scripts/release.sh --version vX.Y.Z --registry-host HOST [--out DIR] [--allow-placeholder]
#   --out                defaults to dist/
#   --allow-placeholder  accepts the placeholder host (for a throwaway build
#                        that no device will ever update from)
# Publish the two files as the README says (the version's folder and latest).
set -euo pipefail
cd "$(dirname "$0")/.."

placeholder=registry.tavo-connect.invalid
build=build/arm64-release

usage() {
  echo "usage: $0 --version vX.Y.Z --registry-host HOST [--out DIR] [--allow-placeholder]" >&2
  exit 2
}
fail() {
  echo "release: $*" >&2
  exit 1
}

version="" host="" out=dist allow_placeholder=0
while (($#)); do
  case $1 in
    --version | --registry-host | --out)
      (($# >= 2)) || usage
      case $1 in
        --version) version=$2 ;;
        --registry-host) host=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2
      ;;
    --allow-placeholder) allow_placeholder=1 && shift ;;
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

if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64-static >/dev/null ||
  [[ ! -e /usr/lib/aarch64-linux-gnu/pkgconfig/libcurl.pc ]]; then
  scripts/install-deps.sh --cross
fi

cmake --preset arm64 -B "$build" -DTAVO_VERSION="$version" -DTAVO_REGISTRY_HOST="$host" >/dev/null
cmake --build "$build" --target tavo-connect

mkdir -p "$out"
bin=$out/tavo-connect-arm64
aarch64-linux-gnu-strip -o "$bin" "$build/tavo-connect"
chmod 0755 "$bin"
(cd "$out" && sha256sum tavo-connect-arm64 >tavo-connect-arm64.sha256)

# Smoke check: the executable starts, and it is the release asked for.
shown=$(qemu-aarch64-static "$bin" version) || fail "the executable did not run under qemu-user"
expected=$'tavo-connect Version: '"$version"$'\nArchitecture: linux/arm64'
[[ $shown == "$expected" ]] || fail "version printed '$shown', expected '$expected'"
grep -qaF "$host" "$bin" || fail "the registry host $host is not in the executable"
# The device needs glibc, libcurl4 and libssl3 only: the C++ runtime is linked in.
needed=$(aarch64-linux-gnu-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[[ $needed == "libc.so.6 libcrypto.so.3 libcurl.so.4 libm.so.6 " ]] ||
  fail "unexpected shared libraries: $needed"

glibc=$(aarch64-linux-gnu-objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
echo "version:  $version (registry host $host)"
echo "file:     $bin"
echo "size:     $(stat -c %s "$bin") bytes"
echo "sha256:   $(cut -d' ' -f1 "$out/tavo-connect-arm64.sha256")"
echo "needs:    ${needed% }; ${glibc/_/ } or newer (for" \
  "$(aarch64-linux-gnu-objdump -T "$bin" | awk -v v="($glibc)" 'index($0, v) {printf "%s%s", s, $NF; s=", "}'))"
