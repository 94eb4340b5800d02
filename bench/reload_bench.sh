#!/usr/bin/env bash
# A changed configuration applied by the running daemon, beside a large
# directory.
#
#   reload [n]  n records (default 100,000) are in the JSON directory and n in
#               a second directory before the daemon starts (it leaves them
#               alone). The configuration file is replaced, as the wizard
#               does, first with a new key, then with the second directory
#               as json_dir. Each must be applied ("Configuration reloaded")
#               within 2 s of its settling (1 s after the write); the bytes
#               the daemon reads meanwhile (rchar of /proc/<pid>/io) must stay
#               under 64 KiB (no record is read); a record written to the new
#               directory afterwards is sent; peak RSS (VmHWM) at most 40 MiB.
#               Then 30 s idle: 0 bytes written to storage.
#
# Run as root from the repository: bench/reload_bench.sh [n]
# BIN=... RECEIVER=... skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

io_field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/io"; }

write_records() {  # dir count: 1 KiB records
  /usr/bin/python3 - "$@" <<'PY'
import sys
d, count = sys.argv[1], int(sys.argv[2])
pad = "x" * 980
for i in range(count):
    with open("%s/r-%07d.json" % (d, i), "w") as f:
        f.write('{"casenumber":"F 1.2 240131 %d","caseinfo":"%s"}' % (i, pad))
PY
}

# Replaces the configuration inside the daemon's mount namespace (a change
# beside the overlay is not seen through it).
configure() {  # key json_dir
  cat >"$work/config.staged" <<JSON
{"api_key": "$1", "api_url": "http://127.0.0.1:$port", "pdf_dir": "$work/in/pdf",
 "json_dir": "$2", "quarantine_dir": "$work/quarantine"}
JSON
  nsenter -t "$daemon" -m -- sh -c "install -m 600 $work/config.staged /etc/norvel-tavo-connect.json.new &&
    mv -f /etc/norvel-tavo-connect.json.new /etc/norvel-tavo-connect.json"
}

reload_once() {  # name key json_dir n-th reload
  local before t0 t1 read
  before=$(io_field rchar)
  t0=$(date +%s.%N)
  configure "$2" "$3"
  wait_for_count '"Configuration reloaded"' "$4" 30
  t1=$(date +%s.%N)
  read=$(($(io_field rchar) - before))
  local took
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  echo "$1: applied $took s after the write (settling 1 s), $read bytes read"
  check "$1 applied within 2 s of settling" awk -v t="$took" 'BEGIN { exit !(t <= 3.0) }'
  check "$1 read no record" test "$read" -lt 65536
}

main() {
  local n=${1:-100000}
  build_release
  bench_setup
  start_receiver 900
  mkdir -p "$work/in/moved"
  write_records "$work/in/json" "$n"
  write_records "$work/in/moved" "$n"
  sync
  start_daemon
  sleep 2
  reload_once "new key" rotated-key "$work/in/json" 1
  reload_once "new directory" rotated-key "$work/in/moved" 2
  wait_for_count 'Catching up on files changed while not watching' 1 30
  echo "catch-up of the new directory: $(grep -F 'Catching up' "$work/daemon.log" | tail -1 | cut -d' ' -f1,4-)"
  printf '{"casenumber":"F 1.2 240131 9"}' >"$work/in/moved/after-reload.json"
  wait_for_count 'after-reload.json status=uploaded' 1 30
  check "a record in the new directory is sent" test "$(count 'after-reload.json status=uploaded')" -eq 1
  check "no old record sent" test "$(count 'status=uploaded')" -eq 1
  local peak written
  peak=$(status_field VmHWM)
  echo "peak RSS: $((peak / 1024)) MiB ($peak kB)"
  check "peak RSS at most 40 MiB" test "$peak" -le $((40 * 1024))
  written=$(io_field write_bytes)
  sleep 30
  written=$(($(io_field write_bytes) - written))
  echo "idle 30 s after the reloads: $written bytes written"
  check "idle writes nothing" test "$written" -eq 0
  stop_daemon
  echo "failures: $failures"
  ((failures == 0))
}

main "$@"
