#!/usr/bin/env bash
# Recovery of `tavo-connect daemon` after the kernel's event queue overflowed.
#
# Builds a release (build/bench), starts a local receiver on 127.0.0.1 that
# accepts every PUT, runs the real daemon in a private mount namespace whose
# /etc is an overlay holding the configuration (the machine's /etc stays
# untouched), stops it with SIGSTOP, writes N small JSON incident files into
# the watched directory (far more events than the kernel queues: it
# overflows), continues it with SIGCONT and reports:
#   - the queue overflows seen and the rescans they caused,
#   - files/s from SIGCONT to the last finished upload,
#   - whether every file arrived exactly once (uploads, receiver, bodies),
# then times the rescan's listing and the shutdown's records for files still
# settling over 100,000 directory entries (bench/rescan_bench.cpp).
#
# Run as root from the repository: bench/overflow_bench.sh [files]  (default 20000)
# BIN=/path/to/tavo-connect and RECEIVER=/path/to/demo_receiver skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-20000}
entries=100000

if [[ -z "${BIN:-}" || -z "${RECEIVER:-}" ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/bench -j2 --target tavo-connect demo_receiver >/dev/null
  BIN=$PWD/build/bench/tavo-connect
  RECEIVER=$PWD/build/bench/demo_receiver
fi

work=$(mktemp -d /tmp/tavo-overflow-XXXXXX)
daemon=""
receiver=""
cleanup() {
  [[ -n "$daemon" ]] && kill -CONT "$daemon" 2>/dev/null && kill -KILL "$daemon" 2>/dev/null || true
  [[ -n "$receiver" ]] && kill "$receiver" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/etc-up" "$work/etc-work" "$work/in/json" "$work/quarantine"

# The receiver stops by itself after 15 minutes at the latest.
for try in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  "$RECEIVER" "$port" 900 >"$work/receiver.log" 2>&1 &
  receiver=$!
  sleep 0.5
  grep -q "cannot listen" "$work/receiver.log" || break
  kill "$receiver"
  wait "$receiver" 2>/dev/null || true
done

cat >"$work/etc-up/norvel-tavo-connect.json" <<JSON
{
  "api_key": "bench-key",
  "api_url": "http://127.0.0.1:$port",
  "pdf_dir": "",
  "json_dir": "$work/in/json",
  "quarantine_dir": "$work/quarantine"
}
JSON
chmod 600 "$work/etc-up/norvel-tavo-connect.json"

unshare -m --propagation private /bin/sh -c '
  mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/etc-up",workdir="$1/etc-work" /etc
  exec "$2" daemon' sh "$work" "$BIN" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  grep -q '"File watcher started"' "$work/daemon.log" && break
  sleep 0.1
done
grep -q '"File watcher started"' "$work/daemon.log" || { cat "$work/daemon.log"; exit 1; }
count() { grep -c -- "$1" "$work/daemon.log" || true; }

kill -STOP "$daemon"
until [[ "$(awk '{print $3}' "/proc/$daemon/stat")" == T ]]; do sleep 0.05; done
start=$(date +%s.%N)
for ((i = 0; i < files; i++)); do
  printf '{"casenumber":"F 1.2 240131 %d","caseheadword":"Overflow %d","casetime":"2024-01-31T14:25:01+01:00"}' \
    "$i" "$i" >"$work/in/json/incident-$i.json"
done
written=$(date +%s.%N)
kill -CONT "$daemon"

deadline=$(($(date +%s) + 600))
while :; do
  done_count=$(count 'status=uploaded')
  ((done_count >= files)) && break
  if (($(date +%s) > deadline)); then
    echo "timed out: $done_count of $files uploaded" >&2
    break
  fi
  sleep 0.2
done
finished=$(date +%s.%N)
sleep 3 # longer than the debounce delay: room for a file sent twice

kill -TERM "$daemon"
wait "$daemon" && exit_status=0 || exit_status=$?
daemon=""

uploaded=$(count 'status=uploaded')
distinct=$(grep -o 'msg="Upload finished" file=[^ ]* status=uploaded' "$work/daemon.log" | sort -u | wc -l)
received=$(grep -c '^receiver: PUT' "$work/receiver.log" || true)
bodies=$(grep -o 'Overflow [0-9]*"' "$work/receiver.log" | sort -u | wc -l)
overflows=$(count '"Watcher error"')
rescans=$(count '"Rescanning watched directory after lost events"')
failed=$(grep -c 'status=failed' "$work/daemon.log" || true)

awk -v n="$files" -v s="$start" -v w="$written" -v f="$finished" \
  'BEGIN {
     printf "files:                  %d written in %.2f s while the daemon was stopped\n", n, w - s
     printf "after SIGCONT:          %.2f s to the last upload, %.0f files/s\n", f - w, n / (f - w)
   }'
echo "queue overflows:        $overflows (rescans: $rescans)"
echo "uploads finished:       $uploaded ($distinct distinct files; receiver saw $received, $bodies distinct records; failed $failed)"
echo "daemon exit status:     $exit_status"

ok=1
((overflows >= 1)) || ok=0 # otherwise nothing was measured
((rescans == overflows)) || ok=0
((uploaded == files && distinct == files)) || ok=0
((received == files && bodies == files)) || ok=0
((exit_status == 0)) || ok=0

# The rescan harness, against the release's libraries.
libs=()
for m in daemon upload config json async base; do libs+=("build/bench/libtavo_$m.a"); done
if [[ ! -f build/bench/libtavo_daemon.a ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build/bench -j2 --target tavo_daemon tavo_upload tavo_config tavo_json tavo_async tavo_base >/dev/null
c++ -std=c++20 -O2 -Isrc -Ibuild/bench bench/rescan_bench.cpp "${libs[@]}" \
  $(pkg-config --libs libcurl openssl) -pthread -o "$work/rescan_bench"
"$work/rescan_bench" "$entries" || ok=0

if ((ok)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
