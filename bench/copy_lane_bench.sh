#!/usr/bin/env bash
# Quarantine copies of large files on slow storage beside the rest of the
# daemon, under the service manager's watchdog as installed (WatchdogSec=60).
#
#   copy_lane [MiB] [CPU share]  two PDFs of MiB each (default 768) are refused
#               by the API; their quarantine copies run on a copy thread held
#               to a CPU share (default 2 %, through a cgroup v1 cpu group:
#               a busy CPU and a slow card) so that they take about a minute.
#               Meanwhile a small record is written. It must be sent within
#               2 s of settling (the 2 s debounce); the watchdog's pings
#               (read from a stand-in NOTIFY_SOCKET) must keep coming every
#               30 s (largest gap at most 35 s), with no "Watchdog ping
#               withheld"; both copies whole; peak RSS at most 40 MiB.
#
# Run as root from the repository: bench/copy_lane_bench.sh [MiB] [percent]
# BIN=... RECEIVER=... skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

group=/sys/fs/cgroup/cpu/tavo-copy-bench-$$

# A stand-in service manager: prints the moment of each WATCHDOG=1.
start_manager() {
  /usr/bin/python3 - "$work/notify" >"$work/pings" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    m = s.recv(4096).decode()
    if "WATCHDOG=1" in m:
        print("%.3f" % time.monotonic(), flush=True)
PY
  manager=$!
  sleep 0.3
}

main() {
  local mib=${1:-768} percent=${2:-2}
  build_release
  bench_setup
  trap 'kill "${manager:-}" 2>/dev/null; [ -d "$group" ] && rmdir "$group" 2>/dev/null; bench_cleanup' EXIT
  mkdir "$group" || { echo "no cgroup v1 cpu hierarchy to slow the copies" >&2; exit 1; }
  echo 100000 >"$group/cpu.cfs_period_us"
  echo $((percent * 1000)) >"$group/cpu.cfs_quota_us"
  export SINK_REFUSE=/pdf
  start_sink
  start_manager
  NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=60000000 start_daemon
  local copier
  copier=$(grep -l '^tavo-copy$' /proc/"$daemon"/task/*/comm | cut -d/ -f5)
  echo "$copier" >"$group/tasks"
  for name in a b; do head -c $((mib << 20)) /dev/urandom >"$work/scan-$name.tmp"; done
  local t0
  t0=$(date +%s.%N)
  for name in a b; do mv "$work/scan-$name.tmp" "$work/in/pdf/scan-$name.pdf"; done
  wait_for_count 'Server rejected upload, no retry' 2 120
  sleep 5
  local written
  written=$(date +%s.%N)
  printf '{"casenumber":"F 1.2 240131 7"}' >"$work/in/json/small.json"
  wait_for_count 'small.json status=uploaded' 1 60
  local sent_after copies_done
  sent_after=$(awk -v a="$written" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a - 2 }')
  echo "small record sent $sent_after s after settling; copies done so far: $(count 'Copied failed file to quarantine')"
  wait_for_count 'Copied failed file to quarantine' 2 900
  copies_done=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  echo "both copies of $mib MiB done $copies_done s after the PDFs were written"
  local gap peak
  gap=$(awk 'NR > 1 && $1 - p > g { g = $1 - p } { p = $1 } END { printf "%.1f", g }' "$work/pings")
  peak=$(status_field VmHWM)
  echo "watchdog pings: $(wc -l <"$work/pings"), largest gap $gap s; peak RSS $((peak / 1024)) MiB"
  echo "threads: $(status_field Threads)"
  check "the small record is sent within 2 s of settling" awk -v t="$sent_after" 'BEGIN { exit !(t <= 2.0) }'
  check "the copies were slow (over 30 s)" awk -v t="$copies_done" 'BEGIN { exit !(t > 30) }'
  check "pings every 30 s (largest gap at most 35 s)" awk -v g="$gap" 'BEGIN { exit !(g <= 35) }'
  check "no ping withheld" test "$(count 'Watchdog ping withheld')" -eq 0
  check "both copies whole" test "$(find "$work/quarantine" -type f -size "$((mib << 10))k" | wc -l)" -eq 2
  check "peak RSS at most 40 MiB" test "$peak" -le $((40 * 1024))
  stop_daemon
  echo "failures: $failures"
  ((failures == 0))
}

main "$@"
