#!/usr/bin/env bash
# A good record behind a crowd of failing ones: n records that are not valid
# JSON (each tried five times over 31 s) written at once, then, once every
# one of them has failed its first attempt, one valid record. Prints how long
# after its debounce the valid record reached the API (limit 3 s).
#
# Run as root from the repository: bench/crowd_bench.sh [n, default 200]
# BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh

n=${1:-200}
RECEIVER=${RECEIVER:-unused}
build_release
bench_setup
port=$((20000 + RANDOM % 12000))  # below the ephemeral ports (32768 on)
/usr/bin/python3 bench/soak.py serve "$port" 300 >"$work/api.log" 2>&1 &
receiver=$!
sleep 0.5
start_daemon
for ((i = 0; i < n; i++)); do
  printf '{"not json"' >"$work/in/json/bad$i.json"
done
wait_for_count ' attempt=1 ' "$n" 120
written=$(date +%s.%N)
printf '{"caseheadword":"good v1"}' >"$work/in/json/good.json"
for _ in $(seq 600); do
  grep -q '^arrived good 1 ' "$work/api.log" && break
  sleep 0.05
done
arrived=$(awk '/^arrived good 1 /{print $4}' "$work/api.log")
stop_daemon
if [[ -z "$arrived" ]]; then
  echo "crowd: the good record did not arrive within 30 s" >&2
  exit 1
fi
awk -v a="$arrived" -v w="$written" -v n="$n" 'BEGIN {
  printf "crowd: %d failing records; the good one arrived %.2f s after its write, %.2f s after its debounce\n",
    n, a - w, a - w - 2; exit (a - w - 2 > 3) }'
