#!/usr/bin/env bash
# What the daemon's bookkeeping costs over a long life: the hash cache and
# the rescan after lost events.
#
# Runs a release build of the real daemon in a private mount namespace
# against tools/demo_receiver on 127.0.0.1 (bench/lib.sh):
#   rescan     101,000 records are sent; with the daemon stopped (SIGSTOP),
#              1,000 of them are rewritten and 20,000 other files come and go
#              (far more events than the kernel queues: it overflows); after
#              SIGCONT the rescan hands all 101,000 on, and only the 1,000
#              changed ones may be read (the bytes the daemon read, from
#              /proc/<pid>/io, must stay under a tenth of the records' size;
#              each changed record is read three times) and sent;
#              the time from SIGCONT to the last upload, less the 2 s
#              debounce, must stay within 2 s
#   million    1,000,000 distinct records of 1 KiB (paths of about 44
#              characters) in batches of 50,000, each batch moved away once
#              sent (the cache keeps its entries); the RSS after the last
#              batch must stay at or below 160 MiB
#
# Run as root from the repository: bench/cache_bench.sh [rescan|million...]
# (default: both). BIN=... RECEIVER=... skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

failures=0
record() {  # index: a 1 KiB record
  printf '{"casenumber":"F 1.2 240131 %d","caseinfo":"%s"}' "$1" "$pad"
}
pad=$(head -c 980 /dev/zero | tr '\0' x)

read_bytes() { awk '$1 == "rchar:" {print $2}' "/proc/$daemon/io"; }

write_batch() {  # first count: records first..first+count-1
  local i
  for ((i = $1; i < $1 + $2; i++)); do record "$i" >"$work/in/json/r-$(printf %07d "$i").json"; done
}

rescan() {
  bench_setup
  start_receiver 3600
  start_daemon
  local files=101000 changed=1000 i
  write_batch 0 "$files"
  wait_for_count 'status=uploaded' "$files" 600
  sleep 3
  kill -STOP "$daemon"
  until [[ "$(awk '{print $3}' "/proc/$daemon/stat")" == T ]]; do sleep 0.05; done
  for ((i = 0; i < changed; i++)); do
    record "$((i + 5000000))" >"$work/in/json/r-$(printf %07d $((i * 100))).json"
  done
  for ((i = 0; i < 20000; i++)); do : >"$work/in/json/junk-$i.tmp"; done
  rm -f "$work/in/json/"junk-*.tmp
  local before start end
  before=$(read_bytes)
  start=$(date +%s.%N)
  kill -CONT "$daemon"
  wait_for_count 'status=uploaded' $((files + changed)) 300
  end=$(date +%s.%N)
  sleep 3  # room for a file sent twice
  local read=$(($(read_bytes) - before)) size
  size=$(stat -c %s "$work/in/json/r-0000000.json")
  local uploads overflows
  uploads=$(count 'status=uploaded')
  overflows=$(count '"Watcher error"')
  stop_daemon
  awk -v r="$read" -v s="$size" -v c="$changed" -v n="$files" -v a="$start" -v b="$end" \
    -v u="$uploads" -v o="$overflows" 'BEGIN {
      files = r / s; secs = b - a - 2
      # Reading every record again would be n files; each changed one is
      # read three times (hash, emptiness check, body).
      ok = (o >= 1 && u == n + c && files < n / 10 && secs <= 2)
      printf "rescan     overflows %d; read %.1f MiB after SIGCONT (%.0f files of %d bytes; %d changed, %d unchanged); %d uploads; %.2f s after the debounce  %s\n",
        o, r / 1048576, files, s, c, n, u - n, secs, ok ? "OK" : "FAILED"
      exit !ok
    }' || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

million() {
  bench_setup
  start_receiver 3600
  start_daemon
  local batch=50000 total=1000000 first
  mkdir -p "$work/sent"
  for ((first = 0; first < total; first += batch)); do
    write_batch "$first" "$batch"
    wait_for_count 'status=uploaded' $((first + batch)) 600
    # Moved away, not removed: the cache keeps what it has seen.
    find "$work/in/json" -name '*.json' -exec mv -t "$work/sent" {} +
    rm -rf "$work/sent" && mkdir "$work/sent"
  done
  local rss peak
  rss=$(status_field VmRSS)
  peak=$(status_field VmHWM)
  stop_daemon
  local verdict=OK
  ((rss <= 160 * 1024)) || verdict="FAILED (over 160 MiB)"
  printf 'million    %d records: RSS after the last batch %d MiB (peak %d MiB)  %s\n' \
    "$total" $((rss / 1024)) $((peak / 1024)) "$verdict"
  [[ "$verdict" == OK ]] || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

build_release
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(rescan million)
for s in "${scenarios[@]}"; do "$s"; done
if ((failures == 0)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
