#!/usr/bin/env bash
# Memory of `tavo-connect daemon` against files of any size and number, and
# the upload throughput of a large PDF on loopback.
#
# Each scenario runs a release build of the real daemon in a private mount
# namespace against bench/sink.py on 127.0.0.1 and reports the daemon's peak
# RSS (VmHWM), which must stay at or below 64 MiB:
#   gib-pdf      one 1 GiB PDF of random bytes; it must arrive intact
#   many-pdfs    200 PDFs of 10 MiB written at once, the API answering each
#                request after 2 s; all must arrive
#   big-json     a 300 MiB JSON file beside 100 normal records; the records
#                must arrive, the big file is refused unread and quarantined
#   record-shapes  16 valid records just under 8 MiB each, written at once,
#                the API answering each request after 3 s, for each of four
#                shapes: an array of 0s, an array of empty arrays, an object
#                of 570,000 keys and a string of "<" (a 48 MiB body); every
#                record must arrive byte for byte
#   throughput   the 1 GiB PDF's transfer time, as the sink sees it, against
#                `curl -T` of a file of the same size to the same sink (the
#                daemon must reach 80 % of curl's rate)
#
# Run as root from the repository: bench/memory_bench.sh [scenario...]
# (default: all). BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

limit_kib=$((64 * 1024))
failures=0

report() {  # name peak_kib ok
  printf '%-13s peak RSS %4d MiB (%d kB)  %s\n' "$1" $(($2 / 1024)) "$2" "$3"
  [[ "$3" == OK* ]] || failures=$((failures + 1))
}

gib_pdf() {
  bench_setup
  start_sink
  start_daemon
  head -c $((1 << 30)) /dev/urandom >"$work/big.pdf.tmp"
  local want
  want=$(sha256sum "$work/big.pdf.tmp" | cut -d' ' -f1)
  mv "$work/big.pdf.tmp" "$work/in/pdf/INC-1_big.pdf"
  wait_for_count 'status=uploaded' 1 300
  local peak got verdict=OK
  peak=$(status_field VmHWM)
  got=$(awk '/^sink: PUT/ {print $5}' "$work/receiver.log")
  [[ "$got" == "$want" ]] || verdict="FAILED (file part differs)"
  ((peak <= limit_kib)) || verdict="FAILED (over 64 MiB)"
  stop_daemon
  report gib-pdf "$peak" "$verdict"
  # How long the body took to arrive, as the sink saw it.
  pdf_secs=$(awk '/^sink: PUT/ {print $6}' "$work/receiver.log")
  bench_cleanup
  trap - EXIT
}

many_pdfs() {
  bench_setup
  start_sink 2000
  start_daemon
  local i
  for ((i = 0; i < 200; i++)); do head -c $((10 << 20)) /dev/urandom >"$work/pdf-$i"; done
  for ((i = 0; i < 200; i++)); do mv "$work/pdf-$i" "$work/in/pdf/INC-$i.pdf"; done
  wait_for_count 'status=uploaded' 200 600
  local peak verdict=OK
  peak=$(status_field VmHWM)
  (($(grep -c '^sink: PUT' "$work/receiver.log") == 200)) || verdict="FAILED (not all arrived)"
  ((peak <= limit_kib)) || verdict="FAILED (over 64 MiB)"
  stop_daemon
  report many-pdfs "$peak" "$verdict"
  bench_cleanup
  trap - EXIT
}

big_json() {
  bench_setup
  start_sink
  start_daemon
  { printf '{"caseinfo":"'; head -c $((300 << 20)) /dev/zero | tr '\0' x; printf '"}'; } >"$work/big.json"
  mv "$work/big.json" "$work/in/json/big.json"
  local i
  for ((i = 0; i < 100; i++)); do
    printf '{"caseheadword":"Normal %d"}' "$i" >"$work/in/json/normal-$i.json"
  done
  wait_for_count 'status=uploaded' 100 120
  # Five refused attempts, 31 s of back-off, then the copy.
  wait_for_count 'Copied failed file to quarantine' 1 120
  local peak verdict=OK
  peak=$(status_field VmHWM)
  (($(count 'file is larger than 8 MiB') == 6)) || verdict="FAILED (big file not refused)"
  ((peak <= limit_kib)) || verdict="FAILED (over 64 MiB)"
  stop_daemon
  report big-json "$peak" "$verdict"
  bench_cleanup
  trap - EXIT
}


record_shapes() {
  local shape
  for shape in ${SHAPES:-zeros empty-arrays many-keys lt-string}; do
    bench_setup
    start_sink 3000
    start_daemon
    local i want
    want=$(make_record "$shape" "$work/r-0")
    for ((i = 1; i < 16; i++)); do cp "$work/r-0" "$work/r-$i"; done
    for ((i = 0; i < 16; i++)); do mv "$work/r-$i" "$work/in/json/$shape-$i.json"; done
    wait_for_count 'status=uploaded' 16 600
    local peak verdict=OK
    peak=$(status_field VmHWM)
    (($(grep -c "^sink: PUT .* $want " "$work/receiver.log") == 16)) ||
      verdict="FAILED (not every body arrived exact)"
    ((peak <= limit_kib)) || verdict="FAILED (over 64 MiB)"
    stop_daemon
    report "$shape" "$peak" "$verdict"
    bench_cleanup
    trap - EXIT
  done
}

throughput() {
  [[ -n "${pdf_secs:-}" ]] || gib_pdf
  bench_setup
  start_sink
  head -c $((1 << 30)) /dev/urandom >"$work/big.pdf"
  local curl_secs
  curl -sS -o /dev/null -T "$work/big.pdf" "http://127.0.0.1:$port/x"
  curl_secs=$(awk '/^sink: PUT/ {print $6}' "$work/receiver.log")
  awk -v d="$pdf_secs" -v c="$curl_secs" 'BEGIN {
    r = c / d
    printf "throughput   daemon %.0f MiB/s, curl -T %.0f MiB/s: %.0f %%  %s\n",
      1024 / d, 1024 / c, 100 * r, (r >= 0.8 ? "OK" : "FAILED (below 80 %)")
    exit (r >= 0.8 ? 0 : 1)
  }' || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

build_release
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(gib-pdf many-pdfs big-json record-shapes throughput)
for s in "${scenarios[@]}"; do "${s//-/_}"; done
if ((failures == 0)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
