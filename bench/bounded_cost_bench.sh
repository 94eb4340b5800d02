#!/usr/bin/env bash
# What a file costs `tavo-connect daemon` is bounded by time, not by size.
#
# Each scenario runs a release build of the real daemon in a private mount
# namespace against bench/sink.py on 127.0.0.1:
#   sigterm-hash  SIGTERM half a second into the hash of a dense 4 GiB PDF
#                 (holes are not read, so a sparse one hashes at once); the
#                 daemon must exit (status 0) within 2 s
#   sparse-copy   a sparse 1 GiB JSON record (4 KiB of data at each end),
#                 refused unread, then copied to quarantine; the copy's
#                 allocated blocks must equal the source's
#   slow-link     a 32 MiB PDF of random bytes to a sink that reads 256 KiB/s
#                 (about 128 s, far beyond any stall); it must arrive intact
#                 on the first attempt
#
# Run as root from the repository: bench/bounded_cost_bench.sh [scenario...]
# (default: all). BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

failures=0
RECEIVER=${RECEIVER:-unused}

report() {  # name figures verdict
  printf '%-13s %s  %s\n' "$1" "$2" "$3"
  [[ "$3" == OK* ]] || failures=$((failures + 1))
}

now_ms() { date +%s%3N; }

sigterm_hash() {
  bench_setup
  start_sink
  start_daemon
  local f="$work/in/pdf/HUGE-1_scan.pdf"
  {
    printf '%%PDF-1.4'
    dd if=/dev/zero bs=1M count=4096 status=none
  } >"$work/huge.pdf"
  mv "$work/huge.pdf" "$f"
  wait_for_count "File event triggered\" file=$f" 1 30
  sleep 0.5
  local t0 t1 verdict=OK
  t0=$(now_ms)
  stop_daemon
  t1=$(now_ms)
  ((exit_status == 0)) || verdict="FAILED (exit status $exit_status)"
  (($(count 'Pending file not uploaded') == 1)) || verdict="FAILED (no pending record)"
  ((t1 - t0 <= 2000)) || verdict="FAILED (over 2 s)"
  report sigterm-hash "exit $((t1 - t0)) ms after SIGTERM" "$verdict"
  bench_cleanup
  trap - EXIT
}

sparse_copy() {
  bench_setup
  start_sink
  start_daemon
  local f="$work/big.json"
  head -c 4096 /dev/urandom >"$f"
  truncate -s $((1 << 30)) "$f"
  head -c 4096 /dev/urandom | dd of="$f" bs=4096 seek=$(((1 << 30) / 4096 - 1)) conv=notrunc status=none
  mv "$f" "$work/in/json/big.json"
  f="$work/in/json/big.json"
  # Five refused attempts, 31 s of back-off, then the copy.
  wait_for_count 'Copied failed file to quarantine' 1 120
  local copy src_blocks copy_blocks verdict=OK
  copy=$(ls "$work"/quarantine/big_*.json)
  src_blocks=$(stat -c %b "$f")
  copy_blocks=$(stat -c %b "$copy")
  ((src_blocks == copy_blocks)) || verdict="FAILED (blocks differ)"
  cmp -s "$f" "$copy" || verdict="FAILED (content differs)"
  stop_daemon
  report sparse-copy "1 GiB apparent: source $src_blocks blocks, copy $copy_blocks blocks (512 B)" "$verdict"
  bench_cleanup
  trap - EXIT
}

slow_link() {
  bench_setup
  start_sink 0 256
  start_daemon
  head -c $((32 << 20)) /dev/urandom >"$work/slow.pdf.tmp"
  local want
  want=$(sha256sum "$work/slow.pdf.tmp" | cut -d' ' -f1)
  mv "$work/slow.pdf.tmp" "$work/in/pdf/SLOW-1_scan.pdf"
  wait_for_count 'status=uploaded' 1 400 || true
  local got secs verdict=OK
  got=$(awk '/^sink: PUT/ {print $5}' "$work/receiver.log" | head -1)
  secs=$(awk '/^sink: PUT/ {print $6}' "$work/receiver.log" | head -1)
  [[ "$got" == "$want" ]] || verdict="FAILED (did not arrive intact)"
  (($(count 'Upload attempt failed') == 0)) || verdict="FAILED (an attempt failed)"
  stop_daemon
  report slow-link "32 MiB at 256 KiB/s: arrived in ${secs:-?} s" "$verdict"
  bench_cleanup
  trap - EXIT
}

build_release
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(sigterm-hash sparse-copy slow-link)
for s in "${scenarios[@]}"; do "${s//-/_}"; done
if ((failures == 0)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
