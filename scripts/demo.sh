#!/usr/bin/env bash
# Sets everything up and shows the daemon at work: installs the packages,
# builds the release, starts a local stand-in for the incident API, runs
# `tavo-connect daemon` against it and drops an incident record into the
# watched directory. The daemon runs in a private mount namespace whose /etc
# is an overlay, so the machine's own configuration is left alone.
# Run as root from the repository: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavo-connect demo_receiver

bin=$PWD/build/release/tavo-connect
demo=$(mktemp -d /tmp/tavo-demo-XXXXXX)
mkdir -p "$demo/etc-up" "$demo/etc-work" "$demo/varlib-up" "$demo/varlib-work" "$demo/in/json" \
  "$demo/in/pdf"
port=18080
cat >"$demo/etc-up/norvel-tavo-connect.json" <<JSON
{
  "api_key": "demo-key",
  "api_url": "http://127.0.0.1:$port",
  "pdf_dir": "$demo/in/pdf",
  "json_dir": "$demo/in/json",
  "quarantine_dir": "$demo/quarantine"
}
JSON

"$bin" version
build/release/demo_receiver "$port" 20 &
receiver=$!
sleep 0.5

unshare -m --propagation private /bin/sh -c '
  mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/etc-up",workdir="$1/etc-work" /etc
  mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$1/varlib-up",workdir="$1/varlib-work" /var/lib
  exec "$2" daemon' sh "$demo" "$bin" &
daemon=$!
sleep 1

cat >"$demo/in/json/incident.json" <<'JSON'
{"casenumber":"B 1.23 240501 17","caseheadword":"Fire <roof> & smoke","casetime":"2024-05-01T14:03:22+02:00",
 "caseDepartments":[{"viewName":"Station North","caseVehicles":[{"viewName":"Engine 1","typ":"HLF"}]}]}
JSON
printf '%%PDF-1.4 demo\n' >"$demo/in/pdf/ABC-123_report.pdf"

sleep 5  # the daemon uploads 2 s after the last write
kill -TERM "$daemon"
wait "$daemon" || true
kill "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
rm -rf "$demo"
