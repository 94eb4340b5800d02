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
#   deep-record   the daemon's CPU time for one record just under 8 MiB of each
#                 flat shape of memory_bench.sh's record-shapes, then for one
#                 whose caseinfo nests 998 objects deep around an 8 MiB string,
#                 sent to a sink that reads 1 MiB/s; 40 tiny records are
#                 written, one every 100 ms, once its body has begun to go
#                 out. The deep record must cost at most twice the costliest
#                 flat one, and every tiny record must be sent within 3 s of
#                 its debounce
#   grown-records two honest 8 MiB records fill the record budget (the API
#                 answering after 8 s), 13 tiny records wait behind them and
#                 are rewritten in place to 8 MiB; peak RSS must stay at or
#                 below 64 MiB and every record must arrive as it now is
#
# Run as root from the repository: bench/bounded_cost_bench.sh [scenario...]
# (default: all). BIN=/path/to/tavo-connect skips the build; BEFORE=/path/to/
# an older tavo-connect runs deep-record and grown-records with it first, for
# figures from one run.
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


cpu_ms() {  # the daemon's user and system time so far
  awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$daemon/stat"
}

log_ms() {  # milliseconds since the epoch of a log line's time= field
  date -d "$(sed -E 's/^time=([^ ]*) .*/\1/' <<<"$1")" +%s%3N
}

# One record of shape $1 alone: prints the daemon's CPU time in ms.
record_cpu() {
  bench_setup
  start_sink
  start_daemon
  local want before after
  want=$(make_record "$1" "$work/r")
  before=$(cpu_ms)
  mv "$work/r" "$work/in/json/$1.json"
  wait_for_count 'status=uploaded' 1 300
  after=$(cpu_ms)
  grep -q "^sink: PUT .* $want " "$work/receiver.log" || echo "record-cpu $1: body differs" >&2
  stop_daemon
  bench_cleanup
  trap - EXIT
  echo $((after - before))
}

deep_record_with() {  # label
  local shape cost flat=0 flat_shape=""
  for shape in zeros empty-arrays many-keys lt-string; do
    cost=$(record_cpu "$shape")
    if ((cost > flat)); then flat=$cost flat_shape=$shape; fi
  done
  bench_setup
  start_sink 0 1024
  start_daemon
  local want before after i
  want=$(make_record deep "$work/r")
  before=$(cpu_ms)
  mv "$work/r" "$work/in/json/deep.json"
  local deadline=$(($(date +%s) + 600))
  until grep -q '^sink: START /.* [0-9]\{7,\}$' "$work/receiver.log"; do
    (($(date +%s) < deadline)) || break
    sleep 0.1
  done
  for ((i = 0; i < 40; i++)); do
    printf '{"caseheadword":"Tiny %d"}' "$i" >"$work/in/json/tiny-$i.json"
    sleep 0.1
  done
  wait_for_count 'status=uploaded' 41 900 || true
  after=$(cpu_ms)
  local worst=0 line t0 t1 verdict=OK
  for ((i = 0; i < 40; i++)); do
    line=$(grep "File event triggered\" file=$work/in/json/tiny-$i.json" "$work/daemon.log" | head -1)
    t0=$(log_ms "$line")
    line=$(grep "msg=\"Upload finished\" file=$work/in/json/tiny-$i.json " "$work/daemon.log" | head -1)
    if [[ -z "$line" ]]; then worst=999999; continue; fi
    t1=$(log_ms "$line")
    ((t1 - t0 > worst)) && worst=$((t1 - t0))
  done
  grep -q "^sink: PUT .* $want " "$work/receiver.log" || verdict="FAILED (deep body differs)"
  ((after - before <= 2 * flat)) || verdict="FAILED (over twice the flat cost)"
  ((worst <= 3000)) || verdict="FAILED (a tiny record waited over 3 s)"
  stop_daemon
  report "deep-record" "$1: CPU deep $((after - before)) ms, costliest flat ($flat_shape) $flat ms; tiny records sent at most $worst ms after their debounce" "$verdict"
  bench_cleanup
  trap - EXIT
}

grown_records_with() {  # label
  bench_setup
  start_sink 8000
  start_daemon
  local want i
  want=$(make_record many-keys "$work/big")
  # Exactly 8 MiB: two of them take the whole budget.
  head -c $((8388608 - $(stat -c %s "$work/big"))) /dev/zero | tr '\0' ' ' >>"$work/big"
  for i in 0 1; do cp "$work/big" "$work/h-$i"; done
  for i in 0 1; do mv "$work/h-$i" "$work/in/json/honest-$i.json"; done
  # Both honest records hold the budget while the API takes 8 s to answer.
  wait_for_count 'File event triggered' 2 30
  sleep 2
  for ((i = 0; i < 13; i++)); do printf '{"caseheadword":"Tiny %d"}' "$i" >"$work/in/json/grown-$i.json"; done
  wait_for_count 'File event triggered' 15 30
  sleep 0.5
  for ((i = 0; i < 13; i++)); do cat "$work/big" >"$work/in/json/grown-$i.json"; done
  local total=$((2 + 13)) exact=0 deadline=$(($(date +%s) + 600))
  while ((exact < total && $(date +%s) < deadline)); do
    sleep 1
    exact=$(grep -c "^sink: PUT .* $want " "$work/receiver.log" || true)
  done
  local peak verdict=OK
  peak=$(status_field VmHWM)
  ((exact >= total)) || verdict="FAILED (only $exact of $total records arrived as they now are)"
  ((peak <= 64 * 1024)) || verdict="FAILED (over 64 MiB)"
  stop_daemon
  report "grown-records" "$1: peak RSS $((peak / 1024)) MiB; changed-size errors $(count 'file changed size while it was read')" "$verdict"
  bench_cleanup
  trap - EXIT
}

for_each_bin() {  # scenario function
  if [[ -n "${BEFORE:-}" ]]; then
    local after=$BIN
    BIN=$BEFORE "$1" before
    BIN=$after
    "$1" after
  else
    "$1" "$(basename "$BIN")"
  fi
}

deep_record() { for_each_bin deep_record_with; }
grown_records() { for_each_bin grown_records_with; }

build_release
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(sigterm-hash sparse-copy slow-link deep-record grown-records)
for s in "${scenarios[@]}"; do "${s//-/_}"; done
if ((failures == 0)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
