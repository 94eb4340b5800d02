#!/usr/bin/env bash
# Records that failed for lack of an answer, sent again once the API is back.
#
#   timeline [kill]  a record written every 2 s during a 120 s outage (every
#                    sixth one written again as a second version later in
#                    the outage); with `kill`, the daemon is SIGKILLed halfway
#                    through and started again. Prints when each final
#                    version arrived after the API came back (all within
#                    90 s), and fails if one is missing or an older version
#                    arrived after a newer one.
#   backlog [n] [b]  n records (default 100,000) written during an outage,
#                    b at a time (default 10,000; each batch waits out its
#                    five attempts); once all wait: peak RSS (limit 64 MiB)
#                    and the state
#                    file's bytes per record (limit 200); then the API comes
#                    back (the burst's receiver, tools/demo_receiver) and a
#                    new record starts the drain: records/s.
#                    With PROBE_WAIT=s, also the daemon's reads (rchar,
#                    read_bytes) over s seconds of probes while they wait.
#   quiet [n]        n records (default 2,000) sent with the API up: the
#                    bytes the daemon wrote to storage (/proc/<pid>/io,
#                    its log goes to a pipe): only the watch mark (written
#                    at the first start and at most once a minute while
#                    files flow), never a redelivery state.
#
# Run as root from the repository. BIN=/path/to/tavo-connect skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh

mode=${1:-timeline}
build_release
bench_setup
port=$((20000 + RANDOM % 12000))  # below the ephemeral ports (32768 on)

record() {  # name version
  printf '{"casenumber":"F 1.2 240131 %s","caseheadword":"%s v%d","casetime":"2024-01-31T14:25:01+01:00"}' \
    "$1" "$1" "$2" >"$work/in/json/$1.json"
}

api_back() {  # the API comes back on $port
  /usr/bin/python3 bench/soak.py serve "$port" 900 >"$work/api.log" 2>&1 &
  receiver=$!
  for _ in $(seq 50); do
    grep -q listening "$work/api.log" && return 0
    sleep 0.1
  done
  echo "API did not start" >&2
  exit 1
}

arrived() { grep -c '^arrived ' "$work/api.log" || true; }

case "$mode" in
timeline)
  start_daemon
  declare -A final
  for ((i = 0; i < 60; i++)); do
    record "r$i" 1
    final[r$i]=1
    if ((i >= 6 && i % 6 == 0)); then
      record "r$((i - 6))" 2
      final[r$((i - 6))]=2
    fi
    if [[ "${2:-}" == kill && $i == 30 ]]; then
      kill -KILL "$daemon"
      wait "$daemon" 2>/dev/null || true
      echo "daemon SIGKILLed at $((2 * i)) s into the outage; started again"
      start_daemon
    fi
    sleep 2
  done
  back=$(date +%s.%N)
  api_back
  want=${#final[@]}
  deadline=$(($(date +%s) + 150))
  missing=$want
  while (($(date +%s) < deadline)); do
    missing=0
    for name in "${!final[@]}"; do
      grep -q "^arrived $name ${final[$name]} " "$work/api.log" || missing=$((missing + 1))
    done
    ((missing == 0)) && break
    sleep 1
  done
  last=$(awk '/^arrived /{t=$4} END {print t}' "$work/api.log")
  out_of_order=$(awk '/^arrived /{ if ($3 < seen[$2]) bad++; if ($3 > seen[$2]) seen[$2] = $3 } END {print bad + 0}' \
    "$work/api.log")
  stop_daemon
  echo "outage: 120 s, ${#final[@]} records (10 written twice); API back at 0 s"
  echo "arrived: $((want - missing)) of $want final versions; last $(awk -v a="$last" -v b="$back" 'BEGIN {printf "%.1f", a - b}') s after the API came back"
  echo "versions out of order: $out_of_order; requests: $(arrived); redelivered: $(count 'msg="Redelivered file"');" \
    "dropped: $(count 'msg="Redelivery dropped"'); redelivery WARN lines: $(count 'msg="Redelivery attempt failed"')"
  echo "daemon exit status $exit_status"
  ((missing == 0 && out_of_order == 0))
  ;;
backlog)
  n=${2:-100000}
  batch=${3:-10000}
  start_daemon
  # A long outage at a busy station: the records come in batches, each
  # through its five attempts (31 s) before the next.
  for ((i = 0; i < n; i++)); do
    printf '{"casenumber":"F 1.2 240131 %d","caseheadword":"b%d v1","casetime":"2024-01-31T14:25:01+01:00"}' \
      "$i" "$i" >"$work/in/json/b$i.json"
    if (((i + 1) % batch == 0 && i + 1 < n)); then
      wait_for_count 'msg="Queued for redelivery"' $((i + 1)) 900
    fi
  done
  wait_for_count 'msg="Queued for redelivery"' "$n" 900
  rss_waiting=$(status_field VmHWM)
  state_bytes=$(stat -c %s "$work/varlib-up/tavo-connect/redelivery.log")
  if ((${PROBE_WAIT:-0} > 0)); then
    io() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/io"; }
    r0=$(io rchar) b0=$(io read_bytes) w0=$(count 'msg="Redelivery attempt failed"')
    sleep "$PROBE_WAIT"
    probes=$(($(count 'msg="Redelivery attempt failed"') - w0))
    echo "probes in ${PROBE_WAIT} s: $probes; the daemon read $(($(io rchar) - r0)) bytes" \
      "($(($(io read_bytes) - b0)) from storage), $(( (($(io rchar) - r0)) / (probes > 0 ? probes : 1) )) per probe"
  fi
  # The same receiver as bench/daemon_bench.sh's burst, so that the two
  # rates compare.
  "$RECEIVER" "$port" 900 >"$work/receiver.log" 2>&1 &
  receiver=$!
  sleep 0.5
  if grep -q "cannot listen" "$work/receiver.log"; then
    cat "$work/receiver.log" >&2
    exit 1
  fi
  t0=$(date +%s.%N)
  record fresh 1
  wait_for_count 'msg="Redelivered file"' "$n" 900
  t1=$(date +%s.%N)
  rss_end=$(status_field VmHWM)
  stop_daemon
  echo "backlog: $n records waiting; peak RSS $((rss_waiting / 1024)) MiB while they waited," \
    "$((rss_end / 1024)) MiB after the drain"
  echo "state file: $state_bytes bytes, $((state_bytes / n)) bytes per record"
  awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN {printf "drain: %.1f s from the new record, %.0f records/s; after its debounce (2 s, as bench/daemon_bench.sh counts): %.0f records/s\n", b - a, n / (b - a), n / (b - a - 2)}'
  echo "redelivery WARN lines: $(count 'msg="Redelivery attempt failed"')"
  grep -m3 'msg="Redelivery attempt failed"' "$work/daemon.log" || true
  echo "arrived: $(grep -c '^receiver: PUT' "$work/receiver.log" || true); quarantine left: $(find "$work/quarantine" -type f | wc -l);" \
    "state file left: $(test -e "$work/varlib-up/tavo-connect/redelivery.log" && echo yes || echo no)"
  ;;
quiet)
  n=${2:-2000}
  api_back
  # The log goes through a pipe, as to the journal: what /proc/<pid>/io
  # counts is then the daemon's own writes.
  cat >"$work/etc-up/norvel-tavo-connect.json" <<JSON
{"api_key": "bench-key", "api_url": "http://127.0.0.1:$port", "pdf_dir": "$work/in/pdf",
 "json_dir": "$work/in/json", "quarantine_dir": "$work/quarantine"}
JSON
  chmod 600 "$work/etc-up/norvel-tavo-connect.json"
  mkfifo "$work/log.fifo"
  cat "$work/log.fifo" >"$work/daemon.log" &
  in_sandbox "$BIN" daemon >"$work/log.fifo" 2>&1 &
  daemon=$!
  wait_for_count '"File watcher started"' 1 10
  sync
  before=$(awk '/^write_bytes/ {print $2}' "/proc/$daemon/io")
  for ((i = 0; i < n; i++)); do
    record "q$i" 1
    ((i % 100 == 99)) && sleep 1
  done
  wait_for_count 'status=uploaded' "$n" 300
  sleep 3
  after=$(awk '/^write_bytes/ {print $2}' "/proc/$daemon/io")
  stop_daemon
  echo "quiet: $n records sent; the daemon wrote $((after - before)) bytes to storage;" \
    "state directory: $(ls "$work/varlib-up/tavo-connect" 2>/dev/null | tr '\n' ' ');" \
    "failed attempts: $(count 'msg="Upload attempt failed"')"
  grep -m3 'msg="Upload attempt failed"' "$work/daemon.log" || true
  [[ ! -e "$work/varlib-up/tavo-connect/redelivery.log" ]]
  ;;
*)
  echo "usage: $0 timeline [kill] | backlog [n] | quiet [n]" >&2
  exit 2
  ;;
esac
