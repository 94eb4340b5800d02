#!/usr/bin/env bash
# A big file's hash holds up no small record.
#
# Runs a release build of the real daemon in a private mount namespace
# against bench/sink.py on 127.0.0.1. Three sparse 16 GiB JSON records
# (nothing on disk but a few bytes) and one dense 2 GiB PDF are moved into
# the watched directories together; once they have settled (their debounce
# has ended) a tiny record is written. Reports how long the tiny
# record took from the end of its debounce (2 s after it was written) to
# "Upload finished", and how long the daemon took to finish the PDF; the
# tiny record must go out within 3 s.
#
# Run as root from the repository: bench/big_hash_bench.sh
# BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

RECEIVER=${RECEIVER:-unused}
debounce=2  # the daemon's, in seconds
build_release
bench_setup
start_sink
start_daemon

# The log's local time of the first record matching `pattern`, as seconds.
record_time() {
  grep -m1 -- "$1" "$work/daemon.log" |
    sed -E 's/^time=[0-9-]+T([0-9:.]+).*/\1/' |
    awk -F: '{printf "%.3f", $1 * 3600 + $2 * 60 + $3}'
}

for i in 1 2 3; do
  f="$work/sparse-$i.json"
  printf '{"caseheadword":"sparse %d"}' "$i" >"$f"
  truncate -s 16G "$f"
done
pdf="$work/BIG-1_scan.pdf"
{
  printf '%%PDF-1.4\n'
  dd if=/dev/zero bs=1M count=2048 status=none
} >"$pdf"
sync "$pdf"

# A fifth of a second apart, so that each settles on its own (a batch of
# paths that settle at once is looked at in turn by one worker).
for f in "$work"/sparse-*.json "$pdf"; do
  case "$f" in
    *.json) mv "$f" "$work/in/json/" ;;
    *) mv "$f" "$work/in/pdf/" ;;
  esac
  sleep 0.2
done
# Their debounce has ended once the first is looked at.
wait_for_count "File event triggered" 1 60
sleep 1

tiny="$work/in/json/tiny.json"
written=$(date +%H:%M:%S.%N | awk -F: '{printf "%.3f", $1 * 3600 + $2 * 60 + $3}')
printf '{"casenumber":"T 1","caseheadword":"tiny"}' >"$tiny"
wait_for_count "Upload finished\" file=$tiny " 1 600
t0=$(awk -v w="$written" -v d="$debounce" 'BEGIN {printf "%.3f", w + d}')
t1=$(record_time "Upload finished\" file=$tiny ")
waited=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')

wait_for_count "file=$work/in/pdf/BIG-1_scan.pdf status=" 1 600 || true
p0=$(record_time "File event triggered\" file=$work/in/pdf/BIG-1_scan.pdf")
p1=$(record_time "file=$work/in/pdf/BIG-1_scan.pdf status=")
pdf_secs=$(awk -v a="$p0" -v b="$p1" 'BEGIN {printf "%.2f", b - a}')
stop_daemon

echo "tiny record: out ${waited} s after its debounce (3 sparse 16 GiB JSON + dense 2 GiB PDF settling)"
echo "2 GiB PDF: ended ${pdf_secs} s after its debounce"
if awk -v w="$waited" 'BEGIN {exit !(w <= 3)}'; then
  echo "result: OK"
else
  echo "result: FAILED (over 3 s)"
  exit 1
fi
