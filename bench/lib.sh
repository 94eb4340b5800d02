# Shared pieces of the daemon benchmarks; source it from a script in bench/
# run as root from the repository. Sets and uses: work (scratch directory),
# daemon and receiver (PIDs), port, BIN.

build_release() {  # the daemon under test and the demo receiver, unless BIN and RECEIVER are given
  if [[ -z "${BIN:-}" || -z "${RECEIVER:-}" ]]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/bench -j2 --target tavo-connect demo_receiver >/dev/null
    BIN=${BIN:-$PWD/build/bench/tavo-connect}
    RECEIVER=${RECEIVER:-$PWD/build/bench/demo_receiver}
  fi
}

bench_setup() {  # a scratch tree and the clean-up on exit
  work=$(mktemp -d /tmp/tavo-bench-XXXXXX)
  daemon=""
  receiver=""
  trap bench_cleanup EXIT
  mkdir -p "$work/etc-up" "$work/etc-work" "$work/varlib-up" "$work/varlib-work" "$work/run-up" "$work/run-work" \
    "$work/in/json" "$work/in/pdf" "$work/quarantine"
}

bench_cleanup() {
  [[ -n "$daemon" ]] && kill -KILL "$daemon" 2>/dev/null || true
  [[ -n "$receiver" ]] && kill "$receiver" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then
    echo "kept: $work" >&2
  else
    rm -rf "$work"
  fi
}

start_sink() {  # [answer delay ms] [read rate KiB/s] [certificate key]: bench/sink.py on a free port, for 15 minutes at most
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral ports (32768 on)
    /usr/bin/python3 bench/sink.py "$port" 900 "${1:-0}" "${2:-0}" "${@:3}" >"$work/receiver.log" 2>&1 &
    receiver=$!
    sleep 0.5
    kill -0 "$receiver" 2>/dev/null && return 0
  done
  echo "no port for the sink" >&2
  exit 1
}

start_receiver() {  # [seconds to live, default 900]: tools/demo_receiver on a free port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral ports (32768 on)
    "$RECEIVER" "$port" "${1:-900}" >"$work/receiver.log" 2>&1 &
    receiver=$!
    sleep 0.5
    grep -q "cannot listen" "$work/receiver.log" || return 0
    kill "$receiver"
    wait "$receiver" 2>/dev/null || true
  done
  echo "no port for the receiver" >&2
  exit 1
}

hide_host_state() {  # the machine's own /var/lib/tavo-connect and /run/tavo-connect stay out of sight
  # A whiteout in the overlay's upper layer, until the daemon makes its own:
  # each run starts from an empty state, whatever a real install left.
  local up
  for up in "$work/varlib-up" "$work/run-up"; do
    [ -e "$up/tavo-connect" ] || [ -L "$up/tavo-connect" ] || mknod "$up/tavo-connect" c 0 0
  done
}

in_sandbox() {  # program args...: execs it in a private mount namespace whose /etc, /var/lib and /run are overlays
  hide_host_state
  exec unshare -m --propagation private /bin/sh -c '
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/etc-up",workdir="$1/etc-work" /etc
    mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$1/varlib-up",workdir="$1/varlib-work" /var/lib
    mount -t overlay overlay -o lowerdir=/run,upperdir="$1/run-up",workdir="$1/run-work" /run
    shift
    exec "$@"' sh "$work" "$@"
}

start_daemon() {  # the daemon in a private mount namespace whose /etc holds its configuration
  cat >"$work/etc-up/norvel-tavo-connect.json" <<JSON
{
  "api_key": "bench-key",
  "api_url": "${api_scheme:-http}://127.0.0.1:$port",
  "pdf_dir": "$work/in/pdf",
  "json_dir": "$work/in/json",
  "quarantine_dir": "$work/quarantine"
}
JSON
  chmod 600 "$work/etc-up/norvel-tavo-connect.json"
  in_sandbox "$BIN" daemon >>"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do
    grep -q '"File watcher started"' "$work/daemon.log" && return 0
    sleep 0.1
  done
  cat "$work/daemon.log"
  exit 1
}

status_field() {  # a field of /proc/<daemon>/status, number only
  awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/status"
}

count() { grep -c -- "$1" "$work/daemon.log" || true; }

wait_for_count() {  # pattern n seconds: waits until the log has n matching lines
  local deadline=$(($(date +%s) + $3))
  while (($(count "$1") < $2)); do
    if (($(date +%s) > deadline)); then
      echo "timed out: $(count "$1") of $2 '$1'" >&2
      return 1
    fi
    sleep 0.2
  done
}

stop_daemon() {  # SIGTERM; sets exit_status
  kill -TERM "$daemon"
  wait "$daemon" && exit_status=0 || exit_status=$?
  daemon=""
}

# Writes a record just under 8 MiB of shape $1 to $2 and prints the SHA-256 of
# the body the API must get for it: zeros, empty-arrays, many-keys, lt-string
# (the costliest flat shapes) or deep (caseinfo 998 objects deep).
make_record() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import hashlib, json, sys
shape, path = sys.argv[1], sys.argv[2]
limit = (8 << 20) - 64
if shape == "zeros":
    n = (limit - 24) // 2
    text = '{"caseDepartments":[' + ",".join(["0"] * n) + "]}"
    body = "{}"
elif shape == "empty-arrays":
    n = (limit - 24) // 3
    text = '{"caseDepartments":[' + ",".join(["[]"] * n) + "]}"
    body = "{}"
elif shape == "many-keys":
    n = 570000
    info = {"k%06d" % ((i * 7919) % n): i % 10 for i in range(n)}
    text = '{"caseinfo":' + json.dumps(info, separators=(",", ":")) + "}"
    body = '{"incidentDescription":' + json.dumps(info, sort_keys=True, separators=(",", ":")) + "}"
elif shape == "lt-string":
    n = limit - 16
    text = '{"caseinfo":"' + "<" * n + '"}'
    body = '{"incidentDescription":"' + "\\u003c" * n + '"}'
else:  # deep: {"a":{"a":...{"a":"xx...x"}...}}, 998 objects around one string
    levels = 998
    inner = '{"a":' * levels + '"' + "x" * (limit - 16 - levels * 6) + '"' + "}" * levels
    text = '{"caseinfo":' + inner + "}"
    body = '{"incidentDescription":' + inner + "}"
assert len(text) < 8 << 20
with open(path, "w") as f:
    f.write(text)
print(hashlib.sha256(body.encode()).hexdigest())
PY
}

failures=0
check() {  # name condition...: one line, ok or FAIL (counted in failures)
  if "${@:2}"; then echo "  ok   $1"; else echo "  FAIL $1"; failures=$((failures + 1)); fi
}
