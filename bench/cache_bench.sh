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
#              the rescan (its first record to the last path it hands on,
#              from the log) must take at most 2 s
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

log_secs() {  # the time of day of a log record, in seconds
  sed -E 's/^time=[^T]*T([0-9:.]*).*/\1/' | awk -F: '{printf "%.3f", $1 * 3600 + $2 * 60 + $3}'
}

read_bytes() { awk '$1 == "rchar:" {print $2}' "/proc/$daemon/io"; }

write_records() {  # first count [stride] [salt]: 1 KiB records r-<first + k * stride>.json
  /usr/bin/python3 - "$work/in/json" "$@" <<'PY'
import sys
d, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stride = int(sys.argv[4]) if len(sys.argv) > 4 else 1
salt = sys.argv[5] if len(sys.argv) > 5 else ""
pad = "x" * 980
for k in range(count):
    i = first + k * stride
    with open("%s/r-%07d.json" % (d, i), "w") as f:
        f.write('{"casenumber":"F 1.2 240131 %d%s","caseinfo":"%s"}' % (i, salt, pad))
PY
}

rescan() {
  bench_setup
  start_receiver 3600
  start_daemon
  local files=101000 changed=1000 i
  write_records 0 "$files"
  wait_for_count 'status=uploaded' "$files" 600
  sleep 3
  kill -STOP "$daemon"
  until [[ "$(awk '{print $3}' "/proc/$daemon/stat")" == T ]]; do sleep 0.05; done
  write_records 0 "$changed" 100 changed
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
  local uploads overflows began handed
  uploads=$(count 'status=uploaded')
  overflows=$(count '"Watcher error"')
  # The rescan's length, from the log: its first record to the last path it
  # handed on (the last debounce call, less the 2 s debounce).
  began=$(grep -m1 '"Rescanning watched directory' "$work/daemon.log" | log_secs)
  handed=$(grep '"Debouncer: File event triggered"' "$work/daemon.log" | tail -1 | log_secs)
  stop_daemon
  awk -v r="$read" -v s="$size" -v c="$changed" -v n="$files" -v a="$start" -v b="$end" \
    -v u="$uploads" -v o="$overflows" -v rb="$began" -v rh="$handed" 'BEGIN {
      files = r / s; secs = rh - 2 - rb
      # Reading every record again would be n files; each changed one is
      # read three times (hash, emptiness check, body).
      ok = (o >= 1 && u == n + c && files < n / 10 && secs <= 2)
      printf "rescan     overflows %d; read %.1f MiB after SIGCONT (%.0f files of %d bytes; %d changed, %d unchanged); %d uploads; rescan %.2f s; last upload %.2f s after SIGCONT  %s\n",
        o, r / 1048576, files, s, c, n, u - n, secs, b - a, ok ? "OK" : "FAILED"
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
    write_records "$first" "$batch"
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
