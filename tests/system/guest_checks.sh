#!/bin/bash
# The checks that run inside the test machine, at boot, as root, from a
# oneshot unit whose standard output is the serial console. Each check prints
#   TAVO-VM: PASS <name>            or   TAVO-VM: FAIL <name>: <what was seen>
# and facts worth reporting as
#   TAVO-VM: INFO <text>
# The first boot installs and exercises the service, then reboots; the second
# checks that the service came back, uninstalls it, prints
#   TAVO-VM: DONE <n> passed, <m> failed
# and powers the machine off.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export SYSTEMD_PAGER='' SYSTEMD_COLORS=0 LC_ALL=C.UTF-8

state=/var/lib/tavo-vm
mkdir -p "$state/recv"
results=$state/results
src=/opt/tavo-vm/tavo-connect # the release, not yet where the unit expects it
exe=/usr/local/bin/tavo-connect
config=/etc/norvel-tavo-connect.json
unit=/etc/systemd/system/tavo-connect.service
dropin_dir=/etc/systemd/system/tavo-connect.service.d
dropin=$dropin_dir/10-tavo-connect.conf
json=/home/pi/jsons
quarantine=/home/pi/quarantine
requests=$state/recv/requests

say() { echo "TAVO-VM: $*"; }
pass() {
  say "PASS $1"
  echo "PASS $1" >>"$results"
}
fail() {
  local name=$1
  shift
  say "FAIL $name: $(echo "$*" | tr '\n' '|' | cut -c1-600)"
  echo "FAIL $name" >>"$results"
}
# verdict name condition-command...: PASS when the command succeeds.
verdict() {
  local name=$1
  shift
  local seen # not `out`: the checks' own functions read the global one
  if seen=$("$@" 2>&1); then pass "$name"; else fail "$name" "$seen"; fi
}
# wait_until seconds command...: true once the command succeeds.
wait_until() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) >= limit)) && return 1
    sleep 0.5
  done
}
prop() { systemctl show -P "$1" tavo-connect.service; }
daemon_log() { journalctl -u tavo-connect.service -o cat --no-pager "$@" | grep 'level='; }
count_log() { daemon_log "${@:2}" | grep -cF -- "$1"; }
delivered() { [[ -f $requests ]] && (($(grep -c "^PUT /api/incident/generic 200 " "$requests") >= $1)); }
running_for() { # seconds: active, and the same process for that long
  local pid
  pid=$(prop MainPID)
  [[ $(prop ActiveState) == active && $(prop SubState) == running && $pid != 0 ]] || return 1
  sleep "$1"
  [[ $(prop ActiveState) == active && $(prop MainPID) == "$pid" ]]
}
record() { # name casenumber-suffix [headword]: a record written by the user pi
  runuser -u pi -- sh -c "umask 077 && printf '%s' '{\"casenumber\":\"F 1.2 240131 $2\",\"caseheadword\":\"${3:-Brand}\",\"casetime\":\"2024-01-31T14:25:01+01:00\"}' > $json/$1.json.part && mv $json/$1.json.part $json/$1.json"
}
# expect_eq got want: equal, else both are shown.
expect_eq() {
  [[ $1 == "$2" ]] && return 0
  printf 'got  %q\nwant %q\n' "$1" "$2"
  return 1
}
has() { grep -qF -- "$2" <<<"$1" || { echo "no '$2' in: $1"; return 1; }; }
lacks() { ! grep -qF -- "$2" <<<"$1" || { echo "'$2' in: $1"; return 1; }; }
start_receiver() {
  /opt/tavo-vm/receiver 8080 "$state/recv" 1800 &
  receiver_pid=$!
  wait_until 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'
}
# The status line systemd shows (systemctl status: "Status: ..."), from the
# program's own status command.
status_line() { "$exe" status 2>&1 | grep -a 'Status: '; }
status_has() { grep -qF -- "$1" <<<"$(status_line)"; }

phase=$(cat "$state/phase" 2>/dev/null || echo 1)
say "INFO boot into phase $phase: $(uname -srm), systemd $(systemctl --version | head -1 | cut -d' ' -f2)"

# what_systemd_said: install's systemctl calls (through the recorder) and
# PID 1's last words, on one line each.
what_systemd_said() {
  say "INFO systemctl calls: $(tail -n 5 "$state/systemctl.log" 2>/dev/null | tr '\n' '|')"
  say "INFO systemd said: $(journalctl -b _PID=1 -o cat --no-pager -n 8 | tr '\n' '|' | cut -c1-900)"
}
# run_install dir executable: `install` run from dir, its output in $out and
# its exit status in $status. A reload systemd itself refused (seen once, on a
# slow host) is no fault of install's, which said so: it gets one more go.
run_install() {
  local try
  for try in 1 2; do
    out=$(cd "$1" && PATH=/opt/tavo-vm/recorder:$PATH "$2" install 2>&1)
    status=$?
    [[ $out == *successfully* || $out == *"Failed to start service: "* ]] && return
    say "INFO install printed: $(echo "$out" | tail -1)"
    what_systemd_said
    [[ $out == *"Failed to reload systemd: "* ]] || return
    sleep 5
  done
}
# The checks start on a booted machine: the boot's other jobs are done.
settled() { [[ -z $(systemctl list-jobs --no-legend | grep -v tavo-vm-check.service) ]]; }
wait_until 300 settled || say "INFO boot jobs still waiting after 300 s: $(systemctl list-jobs --no-legend | tr '\n' '|')"
say "INFO system $(systemctl is-system-running), up $(cut -d' ' -f1 /proc/uptime) s"

if [[ $phase == 1 ]]; then
  : >"$results"
  id pi >/dev/null 2>&1 || useradd -m pi
  # The user's directories, closed to everyone else: the daemon must read and
  # write there with the capabilities the sandbox leaves it.
  install -d -o pi -g pi -m 0700 /home/pi "$json" /home/pi/pdfs "$quarantine"
  start_receiver || fail receiver "the stand-in API did not start"

  verdict release-runs has "$("$src" version)" "tavo-connect Version: v"

  out=$(printf 'http://localhost:8080\nvm-test-key\n%s\n/home/pi/pdfs\n%s\n' "$json" "$quarantine" | "$src" config 2>&1)
  verdict config-from-stdin has "$out:$(stat -c %a "$config")" "Configuration saved successfully at $config
:600"
  out=$("$src" validate 2>&1)
  verdict validate expect_eq "$?" 0

  # install run from where the release was unpacked: the unit points at
  # /usr/local/bin/tavo-connect, which is not there yet.
  run_install /opt/tavo-vm ./tavo-connect
  say "INFO install from the wrong path printed: $(echo "$out" | tail -1)"
  wrong_path() {
    expect_eq "$status" 0 && lacks "$out" successfully && has "$out" "Failed to start service: " &&
      has "$out" "exit status 203" &&
      has "$out" "; $exe does not exist: put this executable there with 'sudo install -m 0755 $src $exe' and run install again"
  }
  verdict install-wrong-path-refused wrong_path
  # systemd keeps trying; following the hint is enough to get it running.
  verdict never-gives-up-before-copy bash -c "[[ \$(systemctl show -P ActiveState tavo-connect.service) != failed ]]"
  install -m 0755 "$src" "$exe"
  verdict starts-once-executable-is-there wait_until 40 running_for 2

  run_install / "$exe"
  verdict install-honest-success expect_eq "$status:$out" $'0:Setting up systemd service...\nService installed and started successfully.'
  printf '[Unit]\nDescription=tavo-connect File Listener\nAfter=network.target\n\n[Service]\nExecStart=/usr/local/bin/tavo-connect daemon\nRestart=always\nUser=root\n\n[Install]\nWantedBy=multi-user.target\n' >"$state/unit"
  verdict unit-file bash -c "cmp $unit $state/unit && [[ \$(stat -c %a:%s $unit) == 644:186 ]]"
  verdict drop-in bash -c "[[ \$(stat -c %a $dropin) == 644 ]] && grep -qx StartLimitIntervalSec=0 $dropin && grep -qx Type=notify $dropin && grep -qx WatchdogSec=60 $dropin"
  verdict notify-and-watchdog expect_eq "$(prop Type) $(prop NotifyAccess) $(prop WatchdogUSec)" "notify main 1min"
  verdict enabled-and-active expect_eq "$(systemctl is-enabled tavo-connect.service):$(systemctl is-active tavo-connect.service)" enabled:active
  pid=$(prop MainPID)
  verdict sandbox-capabilities expect_eq "$(grep -E '^(CapBnd|CapEff|NoNewPrivs):' /proc/"$pid"/status | tr -s '\t ' ' ' | tr '\n' ' ')" "CapEff: 0000000000000002 CapBnd: 0000000000000002 NoNewPrivs: 1 "
  exposure=$(systemd-analyze security tavo-connect.service 2>/dev/null | sed -n 's/.*Overall exposure level for tavo-connect.service: \([0-9.]*\).*/\1/p')
  say "INFO systemd-analyze security exposure: ${exposure:-none}"
  verdict security-exposure awk "BEGIN { exit !(\"$exposure\" != \"\" && $exposure + 0 <= 2.5) }"

  # 20 records of the user pi, 0600 in a 0700 directory.
  for i in $(seq 1 20); do record "incident-$i" "$i"; done
  verdict records-delivered wait_until 120 delivered 20
  verdict no-error-priority-yet expect_eq "$(journalctl -u tavo-connect.service -p err -o cat | grep 'level=')" ""

  # A record the server refuses: quarantined, and an error in the journal.
  record refused 99 REFUSE-500
  verdict quarantine wait_until 60 bash -c "ls $quarantine/refused_*.json"
  copy=$(ls "$quarantine"/refused_*.json 2>/dev/null | head -1)
  # The copy keeps the original's bytes, and its mode is 0644 narrowed by the
  # original's (0600 here): a private record stays private.
  quarantined() {
    cmp "$copy" "$json/refused.json" &&
      expect_eq "$(stat -c %a "$copy")" 600 &&
      has "$(cat "$requests")" "PUT /api/incident/generic 500 "
  }
  verdict quarantine-copy quarantined
  priorities() {
    has "$(journalctl -u tavo-connect.service -p err..err -o cat)" 'level=ERROR msg="Server rejected upload, no retry"' &&
      has "$(journalctl -u tavo-connect.service -p info..info -o cat)" 'level=INFO msg="File sent successfully"' &&
      lacks "$(journalctl -u tavo-connect.service -p err -o cat)" 'level=INFO' &&
      expect_eq "$(journalctl -u tavo-connect.service -o cat | grep -c '^<[0-9]>')" 0 &&
      expect_eq "$(journalctl -u tavo-connect.service -o cat | grep 'level=' | grep -vc '^time=')" 0
  }
  verdict journal-priorities priorities

  out=$("$exe" status 2>&1)
  status=$?
  verdict status has "$status:$out" "0:"
  verdict status-shows-running has "$out" "Active: active (running)"
  # The daemon's own status line: what it watches and what it has sent.
  verdict status-line-counts wait_until 15 status_has 'Status: "Watching 2 directories; 20 sent since '
  say "INFO status line: $(status_line)"

  # logs follows until the operator interrupts it (here after 25 s).
  setsid "$exe" logs >"$state/logs.out" 2>&1 &
  logs=$!
  sleep 5
  record follow 50
  verdict logs-follows wait_until 40 grep -q 'follow.json' "$state/logs.out"
  sleep 2
  kill -INT -- "-$logs"
  wait "$logs"
  sleep 1
  ended() {
    ! kill -0 "$logs" 2>/dev/null || { echo "logs still runs"; return 1; }
    ! grep -qx journalctl /proc/[0-9]*/comm || { echo "journalctl still runs"; return 1; }
    local lines
    lines=$(grep -c 'level=' "$state/logs.out")
    ((lines > 50)) || { echo "only $lines log lines: not the last 50 and then more"; return 1; }
  }
  verdict logs-ends-on-interrupt ended

  exits=$(count_log 'All uploads finished. Exiting.')
  t0=$(date +%s%N)
  "$exe" stop
  status=$?
  say "INFO stop took $((($(date +%s%N) - t0) / 1000000)) ms"
  verdict stop-clean expect_eq "$status $(systemctl is-active tavo-connect.service) $(prop Result) $(prop ExecMainCode)/$(prop ExecMainStatus) $(count_log 'All uploads finished. Exiting.')" \
    "0 inactive success 1/0 $((exits + 1))"
  "$exe" start
  verdict start expect_eq "$?" 0
  verdict start-running wait_until 30 running_for 2
  pid=$(prop MainPID)
  t0=$(date +%s%N)
  "$exe" restart
  status=$?
  # Ready means watching: a record written the moment restart returns is sent.
  record right-after-restart 55
  say "INFO restart took $((($(date +%s%N) - t0) / 1000000)) ms"
  verdict restart expect_eq "$status" 0
  verdict ready-when-restart-returns wait_until 60 delivered 22
  sleep 2
  verdict restart-new-process-clean-exit expect_eq "$([[ $(prop MainPID) != "$pid" ]] && echo new) $(systemctl is-active tavo-connect.service) $(count_log 'All uploads finished. Exiting.')" \
    "new active $((exits + 2))"

  # An outage of the API: the status line says so first, and the records
  # go once it is back.
  kill "$receiver_pid"
  wait "$receiver_pid" 2>/dev/null
  record during-outage 56
  verdict status-line-unreachable wait_until 120 status_has 'Status: "API unreachable since '
  say "INFO status line in the outage: $(status_line)"
  verdict status-line-waiting wait_until 60 status_has '1 waiting for redelivery (oldest since '
  start_receiver || fail receiver "the stand-in API did not start again"
  record after-outage 57
  verdict delivered-after-outage wait_until 120 delivered 24
  verdict status-line-reachable-again wait_until 30 bash -c "! $exe status 2>&1 | grep -q 'API unreachable'"

  # A daemon that stops answering (here: stopped by SIGSTOP) misses its
  # watchdog pings: systemd kills it after WatchdogSec and starts it again
  # after RestartSec, and it sends what is written afterwards.
  pid=$(prop MainPID)
  restarts=$(prop NRestarts)
  t0=$(date +%s)
  kill -STOP "$pid"
  restarted() { [[ $(prop MainPID) != "$pid" && $(prop MainPID) != 0 && $(prop SubState) == running ]]; }
  verdict watchdog-restarts-a-hung-daemon wait_until 120 restarted
  say "INFO watchdog: a new daemon runs $(($(date +%s) - t0)) s after SIGSTOP, restarts $restarts -> $(prop NRestarts)"
  verdict watchdog-within-limit expect_eq "$((($(date +%s) - t0) <= 60 + 5 + 30))" 1
  verdict watchdog-in-journal has "$(journalctl -u tavo-connect.service -o cat --no-pager | grep -i watchdog)" "Watchdog timeout"
  record after-watchdog 58
  verdict delivered-after-watchdog wait_until 60 delivered 25

  # A configuration that goes missing: the daemon fails at start, systemd
  # keeps starting it every few seconds, and it runs once the file is back.
  restarts=$(prop NRestarts)
  starts=$(count_log 'Starting tavo-connect daemon')
  mv "$config" /root/config.saved
  systemctl restart tavo-connect.service
  sleep 20
  now_restarts=$(prop NRestarts)
  now_starts=$(count_log 'Starting tavo-connect daemon')
  say "INFO without a configuration for 20 s: $((now_restarts - restarts)) restarts, $((now_starts - starts)) starts, state $(prop ActiveState) ($(prop SubState))"
  retrying() {
    (((now_restarts - restarts) >= 2 && (now_starts - starts) <= 8)) || { echo "restarts $restarts -> $now_restarts, starts $starts -> $now_starts"; return 1; }
    [[ $(prop ActiveState) != failed ]] || { echo "failed for good"; return 1; }
    has "$(journalctl -u tavo-connect.service -p err..err -o cat)" "msg=\"Failed to load config. Please run 'tavo-connect config'.\""
  }
  verdict retries-without-flooding retrying
  mv /root/config.saved "$config"
  verdict runs-once-fixed wait_until 40 running_for 3
  record after-fix 60
  verdict delivered-after-fix wait_until 60 delivered 26

  # A rotated key: the API takes only the new one. The record refused with
  # the old key waits; the key put in with `config` takes effect by itself
  # (no restart, same process) and the record goes. `systemctl reload`
  # reads the configuration again too.
  pid=$(prop MainPID)
  echo rotated-key >"$state/recv/key"
  record refused-key 61
  verdict refused-key-said wait_until 60 bash -c "journalctl -u tavo-connect.service -o cat | grep -qF 'API refused the station'"
  verdict status-line-refused-key wait_until 30 status_has "Status: \"API refuses this station's key since "
  out=$(printf 'http://localhost:8080\nrotated-key\n%s\n/home/pi/pdfs\n%s\n' "$json" "$quarantine" | "$exe" config 2>&1)
  verdict config-new-key has "$out" "Configuration saved successfully at $config"
  verdict key-takes-effect-by-itself wait_until 90 delivered 27
  verdict key-reloaded-in-place expect_eq "$(prop MainPID) $(count_log 'Configuration reloaded')" "$pid 1"
  systemctl reload tavo-connect.service
  verdict systemctl-reload expect_eq "$?" 0
  reloads_at_least() { (($(count_log 'Configuration reloaded') >= $1)); }
  verdict systemctl-reload-reloads wait_until 30 reloads_at_least 2
  verdict reload-keeps-process expect_eq "$(prop MainPID) $(prop ActiveState)" "$pid active"

  # --- Catch-up: records written while no daemon watched (phase 1 of 2) ---
  # A record written right after `restart` returned, before the new daemon
  # watched; and a oneshot unit ordered before the service that writes a
  # record at the next boot, before the daemon starts.
  uploaded() { (($(count_log "file=$json/$1.json status=uploaded") >= 1)); }
  "$exe" restart
  record restart-gap 80
  verdict catch-up-restart-gap wait_until 60 uploaded restart-gap
  say "INFO after restart: $(daemon_log | grep -F 'Catching up on files changed while not watching' | tail -1 | cut -d' ' -f3-)"
  cat >"$state/early-record.sh" <<SCRIPT
#!/bin/bash
rm -f $state/early-record-wanted
runuser -u pi -- sh -c 'umask 077 && printf %s "{\\"casenumber\\":\\"F 1.2 240131 81\\"}" > $json/boot-early.json'
SCRIPT
  cat >/etc/systemd/system/tavo-vm-early-record.service <<UNIT
[Unit]
Description=writes a record at boot before tavo-connect starts
Before=tavo-connect.service
ConditionPathExists=$state/early-record-wanted
[Service]
Type=oneshot
ExecStart=/bin/bash $state/early-record.sh
[Install]
WantedBy=multi-user.target
UNIT
  touch "$state/early-record-wanted"
  systemctl daemon-reload && systemctl enable tavo-vm-early-record.service >/dev/null 2>&1 ||
    fail catch-up-early-unit "the early unit could not be enabled"
  # --- end of catch-up (phase 1) ---

  echo 2 >"$state/phase"
  sync
  say "INFO rebooting"
  systemctl --no-block reboot
  exit 0
fi

if [[ $phase == 2 ]]; then
  start_receiver || fail receiver "the stand-in API did not start again"
  verdict started-at-boot wait_until 60 running_for 1
  verdict started-this-boot has "$(journalctl -b 0 -u tavo-connect.service -o cat)" "Starting tavo-connect daemon"
  last=$(journalctl -b -1 -u tavo-connect.service -o cat | grep 'level=' | tail -n 3)
  orderly() {
    has "$last" 'msg="Shutdown signal received. Gracefully shutting down..."' &&
      has "$last" 'msg="All uploads finished. Exiting."' &&
      lacks "$(journalctl -b -1 -u tavo-connect.service -o cat)" "SIGKILL"
  }
  verdict orderly-stop-at-reboot orderly

  # --- Catch-up: records written while no daemon watched (phase 2 of 2) ---
  uploaded() { (($(count_log "file=$json/$1.json status=uploaded") >= 1)); }
  early_before_daemon() {
    [[ -f $json/boot-early.json ]] || { echo "the early unit wrote nothing"; return 1; }
    local written started
    written=$(stat -c %Z "$json/boot-early.json")
    started=$(date -d "$(systemctl show -P ExecMainStartTimestamp tavo-connect.service)" +%s)
    ((written <= started)) || { echo "written at $written, the daemon started at $started"; return 1; }
  }
  verdict catch-up-boot-record-written-first early_before_daemon
  verdict catch-up-boot-record wait_until 60 uploaded boot-early
  say "INFO at boot: $(daemon_log -b 0 | grep -F 'Catching up on files changed while not watching' | tail -1 | cut -d' ' -f3-)"
  systemctl disable tavo-vm-early-record.service >/dev/null 2>&1
  # --- end of catch-up (phase 2) ---

  record after-reboot 70
  verdict delivered-after-reboot wait_until 60 delivered 30

  out=$("$exe" uninstall 2>&1)
  verdict uninstall expect_eq "$?:$out" $'0:Running uninstall...\nService removed from systemd. To delete the binary, run \'sudo rm /usr/local/bin/tavo-connect\'.'
  removed() {
    [[ ! -e $unit && ! -e $dropin && ! -e $dropin_dir ]] || { ls -la "$unit" "$dropin_dir"; return 1; }
    [[ -x $exe ]] || { echo "the executable went too"; return 1; }
    ! systemctl is-enabled tavo-connect.service >/dev/null 2>&1 || { echo "still enabled"; return 1; }
    expect_eq "$(systemctl is-active tavo-connect.service)" inactive
  }
  verdict uninstall-removed removed

  passed=$(grep -c '^PASS' "$results")
  failed=$(grep -c '^FAIL' "$results")
  say "DONE $passed passed, $failed failed"
  sync
  systemctl --no-block poweroff
fi
