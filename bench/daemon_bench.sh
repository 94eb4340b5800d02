#!/usr/bin/env bash
# Throughput and footprint of `tavo-connect daemon` under a burst of files.
#
# Builds a release (build/bench), starts a local receiver on 127.0.0.1 that
# accepts every PUT, runs the real daemon in a private mount namespace whose
# /etc is an overlay holding the configuration (the machine's /etc stays
# untouched), writes N small JSON incident files into the watched directory
# at once, and reports:
#   - files/s from the moment the burst has settled (last write + 2 s) to
#     the last finished upload,
#   - peak RSS and the most threads seen (must stay <= 8),
#   - CPU used while idle, before and after the burst,
#   - whether the watcher lost events (must not, at the kernel's default
#     queue size of 16384).
#
# Run as root from the repository: bench/daemon_bench.sh [files]   (default 10000)
# BIN=/path/to/tavo-connect and RECEIVER=/path/to/demo_receiver skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh

files=${1:-10000}
idle_secs=5

build_release
bench_setup
start_receiver
start_daemon

ticks() {  # user + system CPU ticks of the daemon
  awk '{print $14 + $15}' "/proc/$daemon/stat"
}
hz=$(getconf CLK_TCK)
idle_cpu() {  # percent of one core used over idle_secs
  local a b
  a=$(ticks)
  sleep "$idle_secs"
  b=$(ticks)
  awk -v d=$((b - a)) -v hz="$hz" -v s="$idle_secs" 'BEGIN {printf "%.2f", 100 * d / hz / s}'
}

idle_before=$(idle_cpu)
threads_idle=$(status_field Threads)

# The burst: every file written as fast as the shell can.
start=$(date +%s.%N)
for ((i = 0; i < files; i++)); do
  printf '{"casenumber":"F 1.2 240131 %d","caseheadword":"Bench %d","casetime":"2024-01-31T14:25:01+01:00"}' \
    "$i" "$i" >"$work/in/json/incident-$i.json"
done
last_write=$(date +%s.%N)

max_threads=$threads_idle
deadline=$(($(date +%s) + 600))
while :; do
  t=$(status_field Threads)
  ((t > max_threads)) && max_threads=$t
  done_count=$(count 'status=uploaded')
  ((done_count >= files)) && break
  if (($(date +%s) > deadline)); then
    echo "timed out: $done_count of $files uploaded" >&2
    break
  fi
  sleep 0.2
done
finished=$(date +%s.%N)
peak_rss=$(status_field VmHWM)
idle_after=$(idle_cpu)

stop_daemon

triggered=$(count '"Debouncer: File event triggered"')
uploaded=$(count 'status=uploaded')
received=$(grep -c '^receiver: PUT' "$work/receiver.log" || true)
watcher_errors=$(count '"Watcher error"')
failed=$(grep -c 'status=failed' "$work/daemon.log" || true)

awk -v n="$files" -v s="$start" -v w="$last_write" -v f="$finished" \
  'BEGIN {
     printf "files:                  %d written in %.2f s\n", n, w - s
     settle = w + 2
     printf "upload phase:           %.2f s after the burst settled (last write + 2 s)\n", f - settle
     printf "throughput:             %.0f files/s after the debounce\n", n / (f - settle)
     printf "end to end:             %.2f s from the first write to the last upload\n", f - s
   }'
echo "debounce callbacks:     $triggered"
echo "uploads finished:       $uploaded (receiver saw $received, failed $failed)"
echo "watcher errors:         $watcher_errors (queue overflow would show here)"
echo "peak RSS:               $((peak_rss / 1024)) MiB ($peak_rss kB)"
echo "threads:                $threads_idle idle, $max_threads at most (limit 8)"
echo "idle CPU:               ${idle_before}% before, ${idle_after}% after the burst (one core = 100%)"
echo "daemon exit status:     $exit_status"

ok=1
((uploaded == files)) || ok=0
((received == files)) || ok=0
((watcher_errors == 0)) || ok=0
((max_threads <= 8)) || ok=0
((exit_status == 0)) || ok=0
if ((ok)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
