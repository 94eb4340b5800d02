#!/usr/bin/env bash
# Runs the whole test suite: every test in a debug build under
# AddressSanitizer + UBSan, the concurrent modules and the daemon's
# end-to-end tests under ThreadSanitizer, the
# unit tests cross-built for arm64 under qemu-user, the release script on
# a throwaway version, and the system test: the signed arm64 release as a
# service under a real systemd in an arm64 virtual machine.
# Run as root from the repository (the end-to-end tests use mount namespaces).
# Usage: scripts/test.sh [--vm-suite trixie|bookworm]   (the test machine's
# Debian release; default trixie)
set -euo pipefail
cd "$(dirname "$0")/.."

vm_suite=trixie
while (($#)); do
  case $1 in
    --vm-suite) vm_suite=$2 && shift 2 ;;
    *) echo "usage: $0 [--vm-suite trixie|bookworm]" >&2 && exit 2 ;;
  esac
done

scripts/install-deps.sh --cross --vm

stage_start=$SECONDS
stage() {  # name: how long the stage before took, for keeping CI within its time
  echo "=== $1 done in $((SECONDS - stage_start)) s (total $SECONDS s)"
  stage_start=$SECONDS
}

run() {  # preset [ctest args...]
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" "$@"
  stage "$preset"
}

# Every test once, under AddressSanitizer + UBSan (a plain debug build would
# run the same tests with fewer checks; `cmake --preset debug` is for work).
run asan
# ThreadSanitizer on the modules with threads of their own.
cmake --preset tsan >/dev/null
tsan_tests=(tavo_async_tests tavo_upload_tests tavo_state_tests tavo_redelivery_tests tavo_daemon_tests)
cmake --build --preset tsan --target "${tsan_tests[@]}" tavo-connect
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/$t" --gtest_brief=1
done
# The daemon's end-to-end tests against the ThreadSanitizer executable (a
# report ends it with status 66, which the tests see); the test process and
# its local servers stay uninstrumented.
TSAN_OPTIONS=halt_on_error=1 TAVO_TEST_BINARY="$PWD/build/tsan/tavo-connect" \
  build/asan/tavo_e2e_tests --gtest_brief=1 \
  --gtest_filter='DaemonE2E*:HostileFilesE2E*:RecoveryE2E*:RetryE2E*:RedeliveryE2E*:SwappedPathsE2E*:BoundedCostE2E*:CatchUpE2E*:NotifyE2E*:ReloadE2E*:OneDaemonE2E*:KeptStateE2E.CatchUpBesideTheDrain*:CopyLaneE2E*' 
stage tsan
# arm64: the unit tests under emulation (the end-to-end tests need a native
# machine), then the release files.
run arm64-tests
tests/release/release_test.sh
stage release
# The service under a real systemd on an arm64 kernel, from a fresh root.
tests/system/vm_test.sh --suite "$vm_suite"
stage "system test ($vm_suite)"
