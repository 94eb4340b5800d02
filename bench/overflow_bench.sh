#!/usr/bin/env bash
# Recovery of `tavo-connect daemon` after the kernel's event queue overflowed.
#
# Runs a release build of the real daemon in a private mount namespace
# against bench/sink.py on 127.0.0.1 (bench/lib.sh), stops it with SIGSTOP,
# writes N small JSON incident files into the watched directory (far more
# events than the kernel queues: it overflows), continues it with SIGCONT
# and reports:
#   - the queue overflows seen and the rescans they caused (one per watched
#     directory and overflow),
#   - the time from SIGCONT to the last finished upload,
#   - whether every file arrived exactly once (uploads, requests, distinct
#     bodies),
# then times the rescan's listing and the shutdown's records for files still
# settling over 100,000 directory entries (bench/rescan_bench.cpp, built
# against the release's libraries).
#
# Run as root from the repository: bench/overflow_bench.sh [files]  (default 20000)
# BIN=/path/to/tavo-connect skips the daemon's build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

files=${1:-20000}
entries=100000

build_release
bench_setup
start_sink
start_daemon

kill -STOP "$daemon"
until [[ "$(awk '{print $3}' "/proc/$daemon/stat")" == T ]]; do sleep 0.05; done
start=$(date +%s.%N)
for ((i = 0; i < files; i++)); do
  printf '{"casenumber":"F 1.2 240131 %d","caseheadword":"Overflow %d","casetime":"2024-01-31T14:25:01+01:00"}' \
    "$i" "$i" >"$work/in/json/incident-$i.json"
done
written=$(date +%s.%N)
kill -CONT "$daemon"
wait_for_count 'status=uploaded' "$files" 600 || true
finished=$(date +%s.%N)
sleep 3 # longer than the debounce delay: room for a file sent twice
stop_daemon

uploaded=$(count 'status=uploaded')
distinct=$(grep -o 'msg="Upload finished" file=[^ ]* status=uploaded' "$work/daemon.log" | sort -u | wc -l)
received=$(grep -c '^sink: PUT' "$work/receiver.log" || true)
bodies=$(awk '$1 == "sink:" && $2 == "PUT" {print $5}' "$work/receiver.log" | sort -u | wc -l)
overflows=$(count '"Watcher error"')
rescans=$(count '"Rescanning watched directory after lost events"')
failed=$(count 'status=failed')

awk -v n="$files" -v s="$start" -v w="$written" -v f="$finished" \
  'BEGIN {
     printf "files:                  %d written in %.2f s while the daemon was stopped\n", n, w - s
     printf "after SIGCONT:          %.2f s to the last upload (2 s of it the debounce)\n", f - w
   }'
echo "queue overflows:        $overflows (rescans: $rescans, two directories watched)"
echo "uploads finished:       $uploaded ($distinct distinct files; sink saw $received, $bodies distinct bodies; failed $failed)"
echo "daemon exit status:     $exit_status"

ok=1
((overflows >= 1)) || ok=0 # otherwise nothing was measured
((rescans == 2 * overflows)) || ok=0
((uploaded == files && distinct == files)) || ok=0
((received == files && bodies == files)) || ok=0
((exit_status == 0)) || ok=0

[[ -f build/bench/build.ninja ]] || cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
libs=()
for m in daemon upload config json async base; do libs+=("build/bench/libtavo_$m.a"); done
cmake --build build/bench -j2 --target tavo_daemon tavo_upload tavo_config tavo_json tavo_async tavo_base >/dev/null
c++ -std=c++20 -O2 -Isrc -Ibuild/bench bench/rescan_bench.cpp "${libs[@]}" \
  $(pkg-config --libs libcurl openssl) -pthread -o "$work/rescan_bench"
"$work/rescan_bench" "$entries" || ok=0

if ((ok)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
