#!/usr/bin/env bash
# What https costs the daemon over plain http: the same burst of small JSON
# records sent to a local receiver once over http and once over https, in
# the same run, and the daemon's CPU time and peak RSS of each.
#
# The https receiver presents a certificate of a throwaway CA made for the
# run; the daemon trusts it through its system bundle, which in the
# daemon's private mount namespace is the machine's bundle plus that CA (the
# machine's /etc stays untouched). Limits checked for the daemon under test:
#   - daemon CPU over https <= 1.25 x the http run's,
#   - peak RSS over https <= the http run's + 4 MiB.
#
# Run as root from the repository: bench/tls_bench.sh [files]   (default 10000)
# BIN=/path/to/tavo-connect skips the build; BEFORE=/path/to/another build
# is measured too, in the same run (e.g. the previous release), for a
# before/after comparison. ROUNDS=n repeats each measurement (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh

files=${1:-10000}
rounds=${ROUNDS:-1}
RECEIVER=${RECEIVER:-unused}  # the sink serves both schemes
build_release
bench_setup
hz=$(getconf CLK_TCK)

make_ca() {  # a CA, a certificate for 127.0.0.1 signed by it, and a bundle that trusts it
  local d=$work/tls
  mkdir -p "$d" "$work/etc-up/ssl/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=tavo bench throwaway CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$d/ca.pem" >"$work/etc-up/ssl/certs/ca-certificates.crt"
}

ticks() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }

# One run: `bin` sends `files` records over `scheme`; sets run_cpu (seconds)
# and run_rss (peak, KiB).
run_once() {
  local bin=$1 scheme=$2
  rm -rf "$work/in/json" && mkdir -p "$work/in/json"
  : >"$work/daemon.log"  # start_daemon appends: each run counts its own uploads
  if [[ $scheme == https ]]; then
    start_sink 0 0 "$work/tls/server.pem" "$work/tls/server.key"
  else
    start_sink 0
  fi
  api_scheme=$scheme BIN=$bin start_daemon
  for ((i = 0; i < files; i++)); do
    printf '{"casenumber":"F 1.2 240131 %d","caseheadword":"Bench %d","casetime":"2024-01-31T14:25:01+01:00"}' \
      "$i" "$i" >"$work/in/json/incident-$i.json"
  done
  wait_for_count 'status=uploaded' "$files" 900 >&2 || true
  local cpu rss uploaded
  cpu=$(ticks)
  rss=$(status_field VmHWM)
  uploaded=$(count 'status=uploaded')
  stop_daemon
  kill "$receiver" 2>/dev/null || true
  wait "$receiver" 2>/dev/null || true
  receiver=""
  if ((uploaded != files)); then
    echo "$bin over $scheme: only $uploaded of $files uploaded" >&2
    grep -m3 -e 'status=failed' -e 'level=ERROR' "$work/daemon.log" >&2 || true
    exit 1
  fi
  run_cpu=$(awk -v t="$cpu" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
  run_rss=$rss
}

make_ca
declare -A cpu rss
builds=(after)
[[ -n "${BEFORE:-}" ]] && builds=(before after)
for ((round = 1; round <= rounds; round++)); do
  for build in "${builds[@]}"; do
    bin=$BIN
    [[ $build == before ]] && bin=$BEFORE
    for scheme in http https; do
      run_once "$bin" "$scheme"
      c=$run_cpu r=$run_rss
      echo "round $round, $build, $scheme: CPU $c s, peak RSS $((r / 1024)) MiB ($r kB)"
      cpu[$build,$scheme]="${cpu[$build,$scheme]:-} $c"
      rss[$build,$scheme]="${rss[$build,$scheme]:-} $r"
    done
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

ok=1
echo "files per run: $files, rounds: $rounds (medians below)"
for build in "${builds[@]}"; do
  hc=$(echo "${cpu[$build,http]}" | median)
  sc=$(echo "${cpu[$build,https]}" | median)
  hr=$(echo "${rss[$build,http]}" | median)
  sr=$(echo "${rss[$build,https]}" | median)
  awk -v b="$build" -v hc="$hc" -v sc="$sc" -v hr="$hr" -v sr="$sr" 'BEGIN {
    printf "%-6s http: CPU %.2f s, RSS %.1f MiB | https: CPU %.2f s, RSS %.1f MiB | ", b, hc, hr / 1024, sc, sr / 1024
    printf "CPU x%.2f (limit 1.25), RSS %+.1f MiB (limit +4)\n", sc / hc, (sr - hr) / 1024
  }'
  if [[ $build == after ]]; then
    awk -v hc="$hc" -v sc="$sc" 'BEGIN {exit !(sc <= 1.25 * hc)}' || ok=0
    ((sr <= hr + 4096)) || ok=0
  fi
done
if ((ok)); then echo "result: OK"; else echo "result: FAILED"; exit 1; fi
