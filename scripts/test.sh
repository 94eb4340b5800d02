#!/usr/bin/env bash
# Runs the whole test suite: every test in a debug build, again under
# AddressSanitizer + UBSan, and the concurrent modules under ThreadSanitizer.
# Run as root from the repository (the end-to-end tests use mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run() {  # preset [ctest args...]
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" "$@"
}

run debug
run asan
# ThreadSanitizer on the modules with threads of their own.
cmake --preset tsan >/dev/null
tsan_tests=(tavo_async_tests tavo_upload_tests tavo_daemon_tests)
cmake --build --preset tsan --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/$t" --gtest_brief=1
done
