#!/usr/bin/env bash
# Records written while the daemon was not watching, caught up at start, and
# what the watch mark costs while it runs.
#
#   catchup [n] [c]  n records (default 100,000) are in the JSON directory
#                    before the daemon first starts (it leaves them alone),
#                    it is stopped, and c of them (default 1,000) are
#                    rewritten; then it starts again. From that start to
#                    the last of the c sent must be at most 5 s beyond the
#                    2 s debounce; the bytes the daemon read (rchar of
#                    /proc/<pid>/io) must stay under what reading the c
#                    changed records four times costs (the n - c others are
#                    not read); peak RSS (VmHWM) at most 40 MiB.
#   drain [n] [c] [w] n records (default 100,000) before the first start, c
#                    (default 5,000) rewritten while stopped and w (default
#                    3,000) of others waiting for redelivery in the list the
#                    stop left (written as an outage leaves it): at the next
#                    start the catch-up lists the directory while the drain
#                    sends the waiting ones. All c + w arrive once each
#                    (counted at the receiver), the last at most 5 s beyond
#                    the debounce; peak RSS at most 40 MiB.
#   quiet [s] [b]    the daemon idles s seconds (default 75, more than the
#                    mark's minute): it must write 0 bytes to storage; then
#                    b records (default 10,000) in a burst, and s seconds
#                    more: the watch mark is replaced at most 3 times.
#
# Run as root from the repository: bench/catch_up_bench.sh [catchup|quiet ...]
# (default: both). BIN=... RECEIVER=... skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

failures=0
mark=""  # the watch mark as the daemon's namespace keeps it

io_field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/io"; }

write_records() {  # first count [salt]: 1 KiB records r-<i>.json
  /usr/bin/python3 - "$work/in/json" "$@" <<'PY'
import sys
d, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
salt = sys.argv[4] if len(sys.argv) > 4 else ""
pad = "x" * 980
for i in range(first, first + count):
    with open("%s/r-%07d.json" % (d, i), "w") as f:
        f.write('{"casenumber":"F 1.2 240131 %d%s","caseinfo":"%s"}' % (i, salt, pad))
PY
}

# The daemon with its log through a pipe (as to the journal), so that
# /proc/<pid>/io counts only its own writes.
start_daemon_piped() {
  cat >"$work/etc-up/norvel-tavo-connect.json" <<JSON
{"api_key": "bench-key", "api_url": "http://127.0.0.1:$port", "pdf_dir": "$work/in/pdf",
 "json_dir": "$work/in/json", "quarantine_dir": "$work/quarantine"}
JSON
  chmod 600 "$work/etc-up/norvel-tavo-connect.json"
  rm -f "$work/log.fifo" && mkfifo "$work/log.fifo"
  cat "$work/log.fifo" >>"$work/daemon.log" &
  in_sandbox "$BIN" daemon >"$work/log.fifo" 2>&1 &
  daemon=$!
  mark=$work/varlib-up/tavo-connect/watch.mark
}

first_run_over() {  # n: n records are there before the first start, which leaves them alone, then stops
  bench_setup
  start_receiver 3600
  write_records 0 "$1"
  sleep 0.1
  start_daemon_piped
  wait_for_count '"File watcher started"' 1 30
  sleep 1
  stop_daemon
}

catchup() {
  local n=${1:-100000} c=${2:-1000}
  first_run_over "$n"
  local first_sent
  first_sent=$(count 'status=uploaded')
  write_records 0 "$c" changed  # rewritten while stopped
  sync
  local start end
  start=$(date +%s.%N)
  start_daemon_piped
  wait_for_count 'status=uploaded' "$c" 120
  end=$(date +%s.%N)
  sleep 3 # room for a file sent twice
  local rchar readb peak uploads line size
  rchar=$(io_field rchar)
  readb=$(io_field read_bytes)
  peak=$(status_field VmHWM)
  uploads=$(count 'status=uploaded')
  line=$(grep -F 'Catching up on files changed while not watching' "$work/daemon.log" | tail -1 | grep -o 'since=.*')
  size=$(stat -c %s "$work/in/json/r-0000000.json")
  stop_daemon
  awk -v n="$n" -v c="$c" -v a="$start" -v b="$end" -v r="$rchar" -v rb="$readb" -v p="$peak" \
    -v u="$uploads" -v f="$first_sent" -v s="$size" -v l="$line" 'BEGIN {
      secs = b - a; files = r / s
      ok = (f == 0 && u == c && secs <= 2 + 5 && r < 4 * c * s && p <= 40 * 1024)
      printf "catchup    %d records, %d changed while stopped (%s): all %d sent %.2f s after the start (%.2f s beyond the debounce); read %.1f MiB (rchar, %.0f records worth; read_bytes %d); peak RSS %.1f MiB; %d sent at the first start  %s\n",
        n, c, l, u, secs, secs - 2, r / 1048576, files, rb, p / 1024, f, ok ? "OK" : "FAILED"
      exit !ok
    }' || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

write_waiting() {  # first count: a redelivery list of records r-<i>.json as an outage leaves it
  /usr/bin/python3 - "$work/in/json" "$work/varlib-up/tavo-connect/redelivery.log" "$@" <<'PY'
import hashlib, os, struct, sys, time, zlib
d, state, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def framed(line):
    return "%08x %s\n" % (zlib.crc32(line.encode()), line)
def digest(data):  # the daemon's: one run of data, its offset and length, then the size
    h = hashlib.sha256()
    h.update(struct.pack("<QQ", 0, len(data)) + data + struct.pack("<Q", len(data)))
    return h.hexdigest()
out = ["tavo-connect redelivery 1\n"]
now = int(time.time())
for k, i in enumerate(range(first, first + count), 1):
    path = "%s/r-%07d.json" % (d, i)
    with open(path, "rb") as f:
        data = f.read()
    out.append(framed("A %d j %s %d %s" % (k, digest(data), now, path)))
    out.append(framed("Q %d 0" % k))
os.makedirs(os.path.dirname(state), mode=0o700, exist_ok=True)
os.chmod(os.path.dirname(state), 0o700)
with open(state, "w") as f:
    f.write("".join(out))
os.chmod(state, 0o600)
PY
}

drain() {
  local n=${1:-100000} c=${2:-5000} w=${3:-3000}
  first_run_over "$n"
  write_records 0 "$c" changed  # rewritten while stopped
  write_records "$c" "$w" waiting  # these failed for lack of an answer before the stop
  write_waiting "$c" "$w"
  sync
  local start end
  start=$(date +%s.%N)
  start_daemon_piped
  wait_for_count 'status=uploaded' $((c + w)) 120
  end=$(date +%s.%N)
  sleep 3 # room for a file sent twice
  local peak uploads redelivered twice
  peak=$(status_field VmHWM)
  uploads=$(count 'status=uploaded')
  redelivered=$(count 'msg="Redelivered file"')
  stop_daemon
  twice=$(grep 'status=uploaded' "$work/daemon.log" | grep -o 'file=[^ ]*' | sort | uniq -d | wc -l)
  awk -v n="$n" -v c="$c" -v w="$w" -v a="$start" -v b="$end" -v p="$peak" -v u="$uploads" \
    -v r="$redelivered" -v t="$twice" 'BEGIN {
      secs = b - a
      ok = (u == c + w && t == 0 && secs <= 2 + 5 && p <= 40 * 1024)
      printf "drain      %d records, %d changed while stopped, %d waiting: %d sent (%d redelivered), %d paths sent twice, the last %.2f s after the start (%.2f s beyond the debounce); peak RSS %.1f MiB  %s\n",
        n, c, w, u, r, t, secs, secs - 2, p / 1024, ok ? "OK" : "FAILED"
      exit !ok
    }' || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

# The mark's inode changes with every replacement (a new file renamed over it).
watch_replacements() {  # seconds: counts them into $work/replacements
  local until=$(($(date +%s) + $1)) last="" now n=0
  while (($(date +%s) < until)); do
    now=$(stat -c %i "$mark" 2>/dev/null || true)
    [[ -n $now && $now != "$last" ]] && { [[ -n $last ]] && n=$((n + 1)); last=$now; }
    sleep 0.1
  done
  echo "$n" >"$work/replacements"
}

quiet() {
  local idle=${1:-75} burst=${2:-10000}
  bench_setup
  start_receiver 3600
  start_daemon_piped
  wait_for_count '"File watcher started"' 1 30
  sleep 2
  sync
  local w0 w1 w2
  w0=$(io_field write_bytes)
  sleep "$idle"
  w1=$(io_field write_bytes)
  watch_replacements $((idle + 30)) &
  local watcher=$!
  write_records 0 "$burst"
  wait_for_count 'status=uploaded' "$burst" 300
  wait "$watcher"
  w2=$(io_field write_bytes)
  local replaced
  replaced=$(cat "$work/replacements")
  stop_daemon
  awk -v i="$idle" -v w0="$w0" -v w1="$w1" -v w2="$w2" -v m="$replaced" -v b="$burst" 'BEGIN {
      ok = (w1 == w0 && m >= 1 && m <= 3)
      printf "quiet      idle %d s: %d bytes written to storage; a burst of %d records and %d s more: the watch mark replaced %d times, %d bytes written  %s\n",
        i, w1 - w0, b, i + 30, m, w2 - w1, ok ? "OK" : "FAILED"
      exit !ok
    }' || failures=$((failures + 1))
  bench_cleanup
  trap - EXIT
}

build_release
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(catchup drain quiet)
for s in "${scenarios[@]}"; do "$s"; done
if ((failures == 0)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
