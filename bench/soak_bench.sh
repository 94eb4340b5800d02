#!/usr/bin/env bash
# A long soak of `tavo-connect daemon` against an API that fails now and then:
# records written at a steady rate with the usual mix (rewrites, deletions as
# they settle, renames in), the API answering 8.5 % of the requests with 503,
# 429, a closed connection or a 3 s late answer (bench/soak.py, seeded). The
# verdict: the API keeps up with the writer minute by minute, every final
# version arrives, none after a newer one, latency from last write to
# arrival, and the daemon's RSS each minute.
#
# Run as root from the repository:
#   bench/soak_bench.sh [seconds, default 1200] [records/s, default 500] [seed, default 1]
# BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh

seconds=${1:-1200}
rate=${2:-500}
seed=${3:-1}

RECEIVER=${RECEIVER:-unused}
build_release
bench_setup
port=$((20000 + RANDOM % 12000))  # below the ephemeral ports (32768 on)
/usr/bin/python3 bench/soak.py "$port" "$work/in/json" "$seconds" "$rate" "$seed" \
  "$work/ready" 600 >"$work/soak.log" 2>&1 &
receiver=$!
for _ in $(seq 50); do
  grep -q 'listening' "$work/soak.log" && break
  sleep 0.1
done
start_daemon
echo "$daemon" >"$work/ready"
verdict=0
wait "$receiver" || verdict=$?
receiver=""
threads=$(status_field Threads)
stop_daemon
cat "$work/soak.log"
echo "daemon: threads at end $threads, exit status $exit_status"
echo "daemon: $(count 'msg="Upload attempt failed"') failed attempts," \
  "$(count 'status=failed')" "failed uploads, $(count 'msg="Watcher error"') watcher errors"
exit "$verdict"
